import { describe, expect, it } from 'vitest'
import { toJob } from '../../api/jobs'
import type { WhitelistItem } from '../../api/whitelist'
import { clientLabel, filterJobs, folderOf, shortTime, statusTag, type JobFilter } from './rules'

const wl = (ip: string, remark = '', color = 0): WhitelistItem => ({ ip, remark, color, online: false })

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
    expect(statusTag('canceled')).toBe('已取消')
    expect(statusTag('weird')).toBe('已取消')
    expect(folderOf('C:\\data\\jobs\\a.prn')).toBe('C:\\data\\jobs')
    expect(folderOf('/var/velora/jobs/a.prn')).toBe('/var/velora/jobs')
  })
})
