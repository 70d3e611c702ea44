// Pure rules of the logs page: the day options, level names, the layout of
// a message (lines and highlighted addresses) and paging without repeats.
import type { WhitelistItem } from '../../api/whitelist'
import { LOCAL, localDate, pad } from '../../lib/lists'

export function dayOptions(now: Date): { value: string; label: string }[] {
  const out = [{ value: '', label: '全部日期' }]
  for (let i = 0; i < 7; i++) {
    const d = new Date(now.getFullYear(), now.getMonth(), now.getDate() - i)
    const md = `${pad(d.getMonth() + 1)}-${pad(d.getDate())}`
    out.push({ value: localDate(d), label: i === 0 ? `今天 · ${md}` : i === 1 ? `昨天 · ${md}` : md })
  }
  return out
}

const LEVELS: Record<string, string> = { info: '信息', warn: '警告', error: '错误', 信息: '信息', 警告: '警告', 错误: '错误' }
export const levelLabel = (level: string) => LEVELS[level] ?? '信息'

export type Segment = { text: string; ip?: false } | { text: string; ip: true; remark: string }

const IPV4 = /\b(?:(?:25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)\.){3}(?:25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)\b/g

const UNSPECIFIED = '0.0.0.0'

/** A message as lines (cut after every "，"), each split around IPv4 addresses. */
export function messageLines(msg: string, nodeIP: string | undefined, wl: readonly WhitelistItem[]): Segment[][] {
  const lines = msg.split(/(?<=，)/)
  return lines.map((line) => {
    const segs: Segment[] = []
    let last = 0
    for (const m of line.matchAll(IPV4)) {
      // "0.0.0.0" names every address of this PC ("listening on"), not a client.
      if (m[0] === UNSPECIFIED) continue
      const at = m.index ?? 0
      if (at > last) segs.push({ text: line.slice(last, at) })
      const ip = m[0]
      const remark = nodeIP && ip === nodeIP ? LOCAL : (wl.find((w) => w.ip === ip)?.remark ?? '')
      segs.push({ text: ip, ip: true, remark })
      last = at + ip.length
    }
    if (last < line.length) segs.push({ text: line.slice(last) })
    return segs
  })
}

export const logKey = (row: { time: string; msg: string }) => `${row.time}|${row.msg}`

/** Rows of a further page that are not shown yet. */
export function appendNew<T extends { time: string; msg: string }>(shown: readonly T[], more: readonly T[]): T[] {
  const seen = new Set(shown.map(logKey))
  const out = [...shown]
  for (const r of more) {
    const k = logKey(r)
    if (seen.has(k)) continue
    seen.add(k)
    out.push(r)
  }
  return out
}
