import { describe, expect, it } from 'vitest'
import type { WhitelistItem } from '../../api/whitelist'
import { appendNew, dayOptions, levelLabel, messageLines } from './rules'

const wl = (ip: string, remark = '', color = 0): WhitelistItem => ({ ip, remark, color, online: false })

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
    // The unspecified address is no client: plain text.
    expect(messageLines('API 监听 0.0.0.0:34090', undefined, [])).toEqual([[{ text: 'API 监听 0.0.0.0:34090' }]])
  })

  it('a further page drops rows already shown (time and message)', () => {
    const shown = [{ time: 't2', msg: 'b' }, { time: 't1', msg: 'a' }]
    const more = [{ time: 't1', msg: 'a' }, { time: 't1', msg: 'c' }, { time: 't0', msg: 'a' }]
    expect(appendNew(shown, more).map((r) => r.time + r.msg)).toEqual(['t2b', 't1a', 't1c', 't0a'])
  })
})
