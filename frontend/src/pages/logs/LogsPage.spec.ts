import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { reactive } from 'vue'

const fake = vi.hoisted(() => ({
  store: null as unknown as { state: Record<string, unknown>; toast: ReturnType<typeof vi.fn>; refreshSettings: () => Promise<void> },
  request: vi.fn(),
}))

vi.mock('../../stores/app', () => ({ useStore: () => fake.store, PAGE_REFRESH_MS: 10_000 }))
vi.mock('../../api/client', async (original) => ({
  ...(await original<typeof import('../../api/client')>()),
  request: (path: string, o?: unknown) => fake.request(path, o),
}))

import LogsPage from './LogsPage.vue'

type Row = { time: string; level: string; module: string; msg: string }
const row = (n: number, over: Partial<Row> = {}): Row => ({ time: `2026-12-20 10:00:${String(n).padStart(2, '0')}`, level: '信息', module: 'API', msg: `m${n}`, ...over })
let pages: Record<string, { logs: Row[]; total: number }>

const queries = () => fake.request.mock.calls.map((c) => String(c[0])).filter((p) => p.startsWith('/api/logs?')).map((p) => new URLSearchParams(p.slice(10)))

async function page(): Promise<VueWrapper> {
  const w = mount(LogsPage, { attachTo: document.body })
  await flushPromises()
  return w
}

describe('logs page', () => {
  beforeEach(() => {
    vi.useFakeTimers()
    pages = { '0': { logs: [row(3), row(2)], total: 3 }, '2': { logs: [row(2), row(1)], total: 3 } }
    fake.store = {
      state: reactive({ logFilter: { date: '', module: '', level: '', keyword: '' }, settings: { logKeepDays: 14 }, status: { node: { ip: '192.168.1.5' } }, wl: [{ ip: '192.168.1.9', remark: '财务', color: 0, online: false }] }),
      toast: vi.fn(),
      refreshSettings: async () => {},
    }
    fake.request.mockReset().mockImplementation(async (path: string) => {
      if (path.startsWith('/api/logs?')) {
        const q = new URLSearchParams(path.slice(10))
        return { ...(pages[q.get('offset')!] ?? { logs: [], total: 0 }), counts: { info: 3, warn: 0, error: 0 } }
      }
      if (path === '/api/logs/clear') return { ok: true }
      if (path === '/api/logs/open-folder') return { ok: false, error: '日志目录不存在' }
      throw new Error('unexpected ' + path)
    })
  })
  afterEach(() => {
    vi.useRealTimers()
    document.body.innerHTML = ''
  })

  it('loads 200 rows from the start, then the next page without the rows already shown', async () => {
    const w = await page()
    expect(w.find('.sub').text()).toBe('保留 14 天，自动清理 · 最新记录优先')
    expect(queries()[0]!.toString()).toBe('date=&module=&level=&keyword=&offset=0&limit=200')
    expect(w.find('.list-foot').text()).toContain('已显示 2 条 · 共 3 条')
    await w.findAll('.list-foot .btn').find((b) => b.text() === '加载更早')!.trigger('click')
    await flushPromises()
    expect(queries()[1]!.get('offset')).toBe('2')
    expect(w.findAll('tbody .c-msg').map((c) => c.text())).toEqual(['m3', 'm2', 'm1'])
    expect(w.find('.list-foot').text()).toBe('已加载全部记录')
    await w.findAll('.filters .btn').find((b) => b.text() === '最新在前')!.trigger('click')
    expect(w.findAll('tbody .c-msg').map((c) => c.text())).toEqual(['m1', 'm2', 'm3'])
    w.unmount()
  })

  it('sends the English level and the keyword on Enter; each reloads from the first row', async () => {
    const w = await page()
    await w.findAll('.pill').find((b) => b.text() === '错误')!.trigger('click')
    await flushPromises()
    expect(queries().at(-1)!.get('level')).toBe('error')
    await w.find('.kw').setValue('打印机 A')
    expect(queries().length).toBe(2)
    await w.find('.kw').trigger('keydown', { key: 'Enter' })
    await flushPromises()
    expect(queries().at(-1)!.toString()).toBe('date=&module=&level=error&keyword=%E6%89%93%E5%8D%B0%E6%9C%BA+A&offset=0&limit=200')
    w.unmount()
  })

  it('"清空日志" clicked once and left alone turns back after 3 s and clears nothing', async () => {
    const w = await page()
    const btn = () => w.findAll('.filters .btn').find((b) => ['清空日志', '确认清空？'].includes(b.text()))!
    await btn().trigger('click')
    expect(btn().text()).toBe('确认清空？')
    vi.advanceTimersByTime(3000)
    await flushPromises()
    expect(btn().text()).toBe('清空日志')
    await btn().trigger('click')
    await btn().trigger('click')
    await flushPromises()
    const cleared = fake.request.mock.calls.filter((c) => c[0] === '/api/logs/clear')
    expect(cleared).toEqual([['/api/logs/clear', { method: 'POST' }]])
    expect(btn().text()).toBe('清空日志')
    w.unmount()
  })

  it('a message is cut at full-width commas with addresses marked and followed by their remark', async () => {
    pages = { '0': { logs: [row(1, { level: '错误', msg: '客户端 192.168.1.9 已连接，来自 192.168.1.5' })], total: 1 } }
    const w = await page()
    const lines = w.findAll('tbody .msg-line')
    expect(lines.map((l) => l.text())).toEqual(['客户端 192.168.1.9财务 已连接，', '来自 192.168.1.5本机'])
    expect(w.findAll('mark.ip').map((m) => m.text())).toEqual(['192.168.1.9', '192.168.1.5'])
    expect(w.find('tbody tr').classes()).toContain('error')
    expect(w.find('.lv').text()).toBe('错误')
    w.unmount()
  })

  it('opening the folder shows the node\'s error, or the network failure text', async () => {
    const w = await page()
    const open = w.findAll('.btn').find((b) => b.text() === '打开日志目录')!
    await open.trigger('click')
    await flushPromises()
    expect(fake.store.toast).toHaveBeenLastCalledWith('日志目录不存在', 'err')
    fake.request.mockRejectedValueOnce(new Error('API 不可达，请检查服务端是否运行'))
    await open.trigger('click')
    await flushPromises()
    expect(fake.store.toast).toHaveBeenLastCalledWith('打开日志目录失败：无法连接本地服务', 'err')
    w.unmount()
  })

  it('an answer overtaken by a newer filter is dropped; a failed load keeps the rows', async () => {
    const w = await page()
    let release!: (v: unknown) => void
    fake.request.mockImplementationOnce(() => new Promise((r) => (release = r)))
    await w.findAll('.pill').find((b) => b.text() === '警告')!.trigger('click')
    await w.findAll('.pill').find((b) => b.text() === '信息')!.trigger('click')
    await flushPromises()
    release({ logs: [row(9, { msg: 'stale' })], total: 1 })
    await flushPromises()
    expect(w.findAll('tbody .c-msg').map((c) => c.text())).toEqual(['m3', 'm2'])
    fake.request.mockRejectedValueOnce(new Error('x'))
    vi.advanceTimersByTime(10_000)
    await flushPromises()
    expect(w.findAll('tbody .c-msg').map((c) => c.text())).toEqual(['m3', 'm2'])
    w.unmount()
  })
})
