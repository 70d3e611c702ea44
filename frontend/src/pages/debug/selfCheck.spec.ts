import { describe, expect, it } from 'vitest'
import type { DebugInfo } from '../../api/tools'
import { badgeText, chips, copyText, nicState, runAction, runPowerTool, sleepState } from './selfCheck'

function info(checks: DebugInfo['checks'], over: Partial<DebugInfo> = {}): DebugInfo {
  return {
    version: '2.0.0', os: 'windows', arch: 'amd64', baseDir: 'D:\\Velora', configPath: 'D:\\Velora\\config.json',
    logDir: 'D:\\Velora\\logs', api: 34090, ip: '192.168.1.5', ports: [9100, 9101], checks, ...over,
  }
}

describe('long-running states', () => {
  it.each([
    [null, '检测中', '检测中'],
    [info([]), '未知', '未知'],
    [info([{ name: '自动睡眠/休眠', level: 'ok', detail: '' }, { name: '网卡电源管理', level: 'ok', detail: '' }]), '已关闭', '已关闭'],
    [info([{ name: '自动睡眠/休眠', level: 'warn', detail: '' }, { name: '网卡电源管理', level: 'info', detail: '' }]), '未关闭', '无需处理'],
    [info([{ name: '自动睡眠/休眠', level: 'error', detail: '' }, { name: '网卡电源管理', level: 'warn', detail: '' }]), '未关闭', '未关闭'],
    [info(null), '未知', '未知'],
  ])('case %#', (i, sleep, nic) => {
    expect(sleepState(i)).toBe(sleep)
    expect(nicState(i)).toBe(nic)
  })
})

describe('texts of the result', () => {
  it('badges by level', () => {
    expect(['ok', 'warn', 'error', 'info', 'odd'].map(badgeText)).toEqual(['正常', '注意', '异常', '信息', '信息'])
  })

  it('chips show the RAW ports or 无', () => {
    expect(chips(info([]))).toEqual(['2.0.0', 'windows / amd64', '本机 IP 192.168.1.5', 'API 34090', 'RAW 9100, 9101'])
    expect(chips(info([], { ports: null }))[4]).toBe('RAW 无')
  })

  it('the copied text has the header, an empty line and one line per check', () => {
    const text = copyText(info([{ name: '打印服务 Spooler', level: 'error', detail: '未运行' }, { name: '磁盘', level: 'ok', detail: '充足' }]))
    expect(text.split('\n')).toEqual([
      'Velora服务端 2.0.0',
      '系统: windows / amd64',
      '本机 IP: 192.168.1.5  API: 34090',
      '程序目录: D:\\Velora',
      '',
      '[ERROR] 打印服务 Spooler: 未运行',
      '[OK] 磁盘: 充足',
    ])
  })
})

describe('power tools', () => {
  function toasts() {
    const list: [string, string | undefined][] = []
    return { list, toast: (m: string, k?: string) => void list.push([m, k]) }
  }

  it('a route the node lacks reads as unreachable and opens the guide', async () => {
    const t = toasts()
    const out = await runPowerTool('nic', () => Promise.reject(new Error('API 不可达，请检查服务端是否运行')), t.toast)
    expect(out).toEqual({ message: '关闭网卡电源管理失败：无法连接本地服务', ok: false, openGuide: true })
    expect(t.list).toEqual([['关闭网卡电源管理失败：无法连接本地服务', 'err']])
  })

  it.each([
    ['sleep' as const, { ok: true }, '已关闭自动睡眠/休眠', '已关闭自动睡眠/休眠'],
    ['sleep' as const, { ok: true, detail: '交流/电池均为从不' }, '交流/电池均为从不', '已关闭自动睡眠/休眠'],
    ['nic' as const, { ok: true, done: 2 }, '已关闭 2 个网卡的电源管理', '已关闭网卡电源管理'],
    ['nic' as const, { ok: true }, '已关闭 0 个网卡的电源管理', '已关闭网卡电源管理'],
  ])('%s success %#', async (tool, answer, message, toast) => {
    const t = toasts()
    const out = await runPowerTool(tool, async () => answer, t.toast)
    expect(out).toEqual({ message, ok: true, openGuide: false })
    expect(t.list).toEqual([[toast, 'ok']])
  })

  it.each([
    ['sleep' as const, { ok: false }, '关闭自动睡眠/休眠失败'],
    ['nic' as const, { ok: false, error: '需要管理员权限' }, '需要管理员权限'],
  ])('%s refused %#', async (tool, answer, message) => {
    const t = toasts()
    const out = await runPowerTool(tool, async () => answer, t.toast)
    expect(out).toEqual({ message, ok: false, openGuide: true })
    expect(t.list).toEqual([[message, 'err']])
  })

  it.each([
    [async () => ({ ok: true }), true, []],
    [async () => ({ ok: false }), false, [['打开电源选项失败', 'err']]],
    [async () => ({ ok: false, error: '拒绝访问' }), false, [['拒绝访问', 'err']]],
    [() => Promise.reject(new Error('x')), false, [['打开电源选项失败：无法连接本地服务', 'err']]],
  ])('simple action %#', async (call, ok, expected) => {
    const t = toasts()
    expect(await runAction(call, '打开电源选项失败', t.toast)).toBe(ok)
    expect(t.list).toEqual(expected)
  })
})
