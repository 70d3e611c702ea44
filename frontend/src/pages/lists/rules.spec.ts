import { describe, expect, it } from 'vitest'
import type { WhitelistItem } from '../../api'
import { toJob } from '../../api/lists'
import {
  IP_INVALID, IP_LISTED, appendNew, checkAdd, clientLabel, colorGroup, dayOptions, filterJobs, folderOf, ipFromParts,
  levelLabel, limitText, messageLines, shortTime, statusTag, type JobFilter,
} from './rules'

const wl = (ip: string, remark = '', color = 0): WhitelistItem => ({ ip, remark, color, online: false })

describe('whitelist address check', () => {
  it.each([
    ['192.168.1.5', '192.168.1.5'],
    ['10.0.0.5', '10.0.0.5'],
    ['223.255.255.254', '223.255.255.254'],
    ['240.1.1.1', '240.1.1.1'],
    ['192.168.001.5', null],
    ['192.168.1.05', null],
    ['224.1.1.1', null],
    ['239.0.0.1', null],
    ['127.0.0.1', null],
    ['0.1.2.3', null],
    ['255.1.1.1', null],
    ['192.168.1.256', null],
    ['192.168..5', null],
    ['192.168.1.1234', null],
  ])('%s', (text, want) => {
    expect(ipFromParts(text.split('.'))).toBe(want)
  })

  it('checks validity, then duplicates, then the limit', () => {
    const listed = [wl('10.0.0.5')]
    expect(checkAdd(['10', '0', '0', '5'], listed, 10)).toEqual({ ok: false, error: IP_LISTED })
    expect(checkAdd(['127', '0', '0', '1'], listed, 1)).toEqual({ ok: false, error: IP_INVALID })
    expect(checkAdd(['10', '0', '0', '5'], listed, 1)).toEqual({ ok: false, error: IP_LISTED })
    expect(checkAdd(['10', '0', '0', '6'], listed, 1)).toEqual({ ok: false, error: limitText(1) })
    expect(limitText(1)).toBe('白名单最多 1 条（可在设置中调整上限）')
    expect(checkAdd(['10', '0', '0', '6'], listed, 2)).toEqual({ ok: true, ip: '10.0.0.6' })
  })
})

describe('colour groups', () => {
  it('a stored colour wins; without one the hash of the address decides, the same every time', () => {
    expect(colorGroup({ ip: '10.0.0.1', color: 4 })).toBe(4)
    let h = 0n
    for (const ch of '192.168.1.10') h = (h * 31n + BigInt(ch.charCodeAt(0))) % 2n ** 32n
    expect(colorGroup({ ip: '192.168.1.10', color: 0 })).toBe(Number(h % 5n) + 1)
    const long = '255.255.255.255.255.255'
    let g = 0n
    for (const ch of long) g = (g * 31n + BigInt(ch.charCodeAt(0))) % 2n ** 32n
    expect(colorGroup({ ip: long })).toBe(Number(g % 5n) + 1)
    expect(colorGroup({ ip: '192.168.1.11', color: 7 })).toBe(colorGroup({ ip: '192.168.1.11', color: 0 }))
  })
})

function job(over: Record<string, unknown>) {
  return toJob({ id: 'j1', status: 'done', origName: 'a.pdf', clientIp: '192.168.1.9', printer: 'Laser', createdAt: '2026-12-20T10:00:00+08:00', ...over })
}

describe('jobs', () => {
  const base: JobFilter = { status: '', range: 'all', from: '', to: '', keyword: '', newestFirst: true }

  it('the client label cuts after the last at-sign and looks up the remark', () => {
    const list = [wl('192.168.1.9', '前台')]
    expect(clientLabel(job({ clientIp: 'PC-1@x@192.168.1.9' }), '192.168.1.5', list)).toEqual({ client: '192.168.1.9', remark: '前台' })
    expect(clientLabel(job({ clientIp: '', origName: 'bob@192.168.1.5' }), '192.168.1.5', list)).toEqual({ client: '192.168.1.5', remark: '本机' })
    expect(clientLabel(job({ clientIp: '::1' }), undefined, list).remark).toBe('本机')
    expect(clientLabel(job({ clientIp: '10.1.1.1' }), undefined, list).remark).toBe('')
  })

  it('"近 7 天" keeps a job of exactly 7 days and drops one a second older', () => {
    const now = new Date('2026-12-20T12:00:00Z')
    const jobs = [
      job({ id: 'edge', createdAt: '2026-12-13T12:00:00Z' }),
      job({ id: 'old', createdAt: '2026-12-13T11:59:59Z' }),
    ]
    expect(filterJobs(jobs, { ...base, range: 'week' }, now).map((j) => j.id)).toEqual(['edge'])
  })

  it('today, yesterday, custom days, keyword and order', () => {
    const now = new Date(2026, 11, 20, 9, 0, 0)
    const jobs = [
      job({ id: 'A1', createdAt: '2026-12-20T08:00:00+08:00', printer: 'HP Office' }),
      job({ id: 'b2', createdAt: '2026-12-19T23:00:00+08:00', origName: 'Report.DOCX' }),
      job({ id: 'c3', createdAt: '2026-12-10T08:00:00+08:00', clientIp: '10.9.9.9' }),
    ]
    const ids = (f: Partial<JobFilter>) => filterJobs(jobs, { ...base, ...f }, now).map((j) => j.id)
    expect(ids({ range: 'today' })).toEqual(['A1'])
    expect(ids({ range: 'yesterday' })).toEqual(['b2'])
    expect(ids({ range: 'custom', from: '2026-12-10', to: '2026-12-19' })).toEqual(['b2', 'c3'])
    expect(ids({ range: 'custom', from: '2026-12-11', to: '' })).toEqual(['A1', 'b2'])
    expect(ids({ keyword: 'report' })).toEqual(['b2'])
    expect(ids({ keyword: 'a1' })).toEqual(['A1'])
    expect(ids({ keyword: 'office' })).toEqual(['A1'])
    expect(ids({ keyword: '10.9' })).toEqual(['c3'])
    expect(ids({ newestFirst: false })).toEqual(['c3', 'b2', 'A1'])
  })

  it('texts of a card', () => {
    expect(shortTime('2026-12-20T08:05:09.5+08:00')).toBe('12-20 08:05')
    expect(statusTag('failed')).toBe('失败')
    expect(statusTag('weird')).toBe('取消')
    expect(folderOf('C:\\data\\jobs\\a.prn')).toBe('C:\\data\\jobs')
    expect(folderOf('/var/velora/jobs/a.prn')).toBe('/var/velora/jobs')
  })
})

describe('logs', () => {
  it('seven local days after "全部日期"', () => {
    const opts = dayOptions(new Date(2026, 0, 2, 10))
    expect(opts.map((o) => o.label)).toEqual(['全部日期', '今天 · 01-02', '昨天 · 01-01', '12-31', '12-30', '12-29', '12-28', '12-27'])
    expect(opts[3]!.value).toBe('2025-12-31')
    expect(opts[0]!.value).toBe('')
  })

  it.each([
    ['info', '信息'], ['warn', '警告'], ['error', '错误'], ['错误', '错误'], ['debug', '信息'],
  ])('level %s shows as %s', (level, want) => expect(levelLabel(level)).toBe(want))

  it('a message with one full-width comma and a listed address: two lines, the address with its remark', () => {
    const lines = messageLines('客户端 192.168.1.9 已连接，端口 9100', '192.168.1.5', [wl('192.168.1.9', '财务')])
    expect(lines).toEqual([
      [{ text: '客户端 ' }, { text: '192.168.1.9', ip: true, remark: '财务' }, { text: ' 已连接，' }],
      [{ text: '端口 9100' }],
    ])
    expect(messageLines('from 192.168.1.5', '192.168.1.5', [])[0]![1]).toEqual({ text: '192.168.1.5', ip: true, remark: '本机' })
  })

  it('a further page drops rows already shown (time and message)', () => {
    const shown = [{ time: 't2', msg: 'b' }, { time: 't1', msg: 'a' }]
    const more = [{ time: 't1', msg: 'a' }, { time: 't1', msg: 'c' }, { time: 't0', msg: 'a' }]
    expect(appendNew(shown, more).map((r) => r.time + r.msg)).toEqual(['t2b', 't1a', 't1c', 't0a'])
  })
})
