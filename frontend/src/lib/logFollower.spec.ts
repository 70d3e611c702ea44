import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { logsPath, type LogRow, type LogsAnswer } from '../api/logs'
import { FOLLOW_MAX_LINES, clockPart, followModuleLog, lineTone, newRows } from './logFollower'

const row = (time: string, msg: string, level = 'info'): LogRow => ({ time, level, module: '打印服务', msg })

describe('newRows', () => {
  it('orders chronologically, skips rows before the start, without time, and already shown', () => {
    const seen = new Set<string>()
    const start = '2026-12-20 10:00:00'
    const first = newRows([row('2026-12-20 10:00:02', 'b'), row('2026-12-20 10:00:01', 'a'), row('2026-12-20 09:59:59', 'old'), row('', 'no time')], start, seen)
    expect(first.map((l) => l.message)).toEqual(['a', 'b'])
    const second = newRows([row('2026-12-20 10:00:03', 'c'), row('2026-12-20 10:00:02', 'b'), row('2026-12-20 10:00:01', 'a')], start, seen)
    expect(second.map((l) => l.message)).toEqual(['c'])
  })

  it('the same message at the same time with another level is a new line', () => {
    const seen = new Set<string>()
    const rows = [row('2026-12-20 10:00:01', 'x', 'error'), row('2026-12-20 10:00:01', 'x', 'info')]
    expect(newRows(rows, '2026-12-20 10:00:00', seen)).toHaveLength(2)
  })
})

describe('console helpers', () => {
  it.each([
    ['error', 'error'], ['ERR', 'error'], ['严重错误', 'error'], ['warn', 'warn'], ['warning', 'warn'], ['警告', 'warn'],
    ['成功', 'ok'], ['ok', 'ok'], ['success', 'ok'], ['info', ''], ['信息', ''],
  ])('tone of %s is %j', (level, want) => expect(lineTone(level)).toBe(want))

  it('shows the clock part only', () => expect(clockPart('2026-12-20 10:11:12')).toBe('10:11:12'))
})

describe('followModuleLog', () => {
  beforeEach(() => vi.useFakeTimers({ now: new Date(2026, 11, 20, 10, 0, 0) }))
  afterEach(() => vi.useRealTimers())

  it('polls the module of the start date, appends new lines and makes one last fetch on stop', async () => {
    const answers: LogRow[][] = [
      [row('2026-12-20 10:00:00', 'a')],
      [row('2026-12-20 10:00:01', 'b'), row('2026-12-20 10:00:00', 'a')],
    ]
    const paths: string[] = []
    let latest: LogRow[] = []
    const f = followModuleLog('打印 服务', {
      fetchLogs: async (q): Promise<LogsAnswer> => {
        paths.push(logsPath(q))
        latest = answers.shift() ?? latest
        return { logs: latest }
      },
      now: () => new Date(),
    })
    await vi.advanceTimersByTimeAsync(1000)
    expect(paths[0]).toBe(`/api/logs?date=2026-12-20&module=${encodeURIComponent('打印 服务')}&offset=0&limit=100`)
    expect(f.lines.value.map((l) => l.message)).toEqual(['a', 'b'])
    expect(f.seconds.value).toBe(1)
    latest = [row('2026-12-20 10:00:05', 'done'), ...latest]
    const before = paths.length
    await f.stop()
    expect(paths.length).toBe(before + 1)
    expect(f.lines.value.at(-1)?.message).toBe('done')
    expect(f.running.value).toBe(false)
    await vi.advanceTimersByTimeAsync(5000)
    expect(paths.length).toBe(before + 1)
  })

  it('keeps only the last lines', async () => {
    const many = Array.from({ length: 100 }, (_, i) => row(`2026-12-20 10:0${Math.floor(i / 60)}:${String(i % 60).padStart(2, '0')}`, `m${i}`))
    let batch = 0
    const f = followModuleLog('m', {
      fetchLogs: async () => ({ logs: many.map((r) => ({ ...r, msg: `${batch}-${r.msg}` })).reverse() }),
      now: () => new Date(),
    })
    for (batch = 1; batch <= 4; batch++) await vi.advanceTimersByTimeAsync(500)
    await f.stop()
    expect(f.lines.value).toHaveLength(FOLLOW_MAX_LINES)
    expect(f.lines.value.at(-1)?.message).toMatch(/-m99$/)
  })
  it('hands each batch of new rows to onLines, once per row, the last fetch included', async () => {
    let latest: LogRow[] = [row('2026-12-20 10:00:00', 'a')]
    const got: string[][] = []
    const f = followModuleLog('m', { fetchLogs: async () => ({ logs: latest }), now: () => new Date() }, (fresh) =>
      got.push(fresh.map((l) => l.message)),
    )
    await vi.advanceTimersByTimeAsync(1200)
    latest = [row('2026-12-20 10:00:02', 'c'), row('2026-12-20 10:00:01', 'b'), ...latest]
    await f.stop()
    expect(got).toEqual([['a'], ['b', 'c']])
  })
})
