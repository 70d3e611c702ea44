// Pure rules of the whitelist, job and log pages: address checks, colour
// groups, client labels, job filters and log message layout.
import type { WhitelistItem } from '../../api'
import type { JobRecord } from '../../api/lists'

// ---- whitelist ----

export const IP_INVALID = 'IP 无效：格式错误或为保留地址（0.x/127.x/224-239.x/255.x 不可用）'
export const IP_LISTED = '该 IP 已在列表中'
export const limitText = (max: number) => `白名单最多 ${max} 条（可在设置中调整上限）`

/** The address of four boxes, or null when it is malformed or reserved. */
export function ipFromParts(parts: readonly string[]): string | null {
  if (parts.length !== 4) return null
  for (const p of parts) {
    if (!/^\d{1,3}$/.test(p) || (p.length > 1 && p.startsWith('0')) || Number(p) > 255) return null
  }
  const first = Number(parts[0])
  if (first === 0 || first === 127 || (first >= 224 && first <= 239) || first === 255) return null
  return parts.join('.')
}

export type AddCheck = { ok: true; ip: string } | { ok: false; error: string }

export function checkAdd(parts: readonly string[], items: readonly WhitelistItem[], max: number): AddCheck {
  const ip = ipFromParts(parts)
  if (ip === null) return { ok: false, error: IP_INVALID }
  if (items.some((i) => i.ip === ip)) return { ok: false, error: IP_LISTED }
  if (items.length >= max) return { ok: false, error: limitText(max) }
  return { ok: true, ip }
}

export function positiveSetting(v: unknown, fallback: number): number {
  return typeof v === 'number' && Number.isFinite(v) && v > 0 ? v : fallback
}

/** Colour 1–5 of a card: the stored colour, else a stable hash of the address. */
export function colorGroup(item: { ip: string; color?: number }): number {
  const c = item.color
  if (typeof c === 'number' && c >= 1 && c <= 5) return c
  let h = 0
  for (let i = 0; i < item.ip.length; i++) h = (Math.imul(h, 31) + item.ip.charCodeAt(i)) >>> 0
  return (h % 5) + 1
}

// ---- jobs ----

export const LOCAL = '本机'

export function remarkOf(ip: string, nodeIP: string | undefined, wl: readonly WhitelistItem[]): string {
  if ((nodeIP && ip === nodeIP) || ip === '127.0.0.1' || ip === '::1') return LOCAL
  return wl.find((w) => w.ip === ip)?.remark ?? ''
}

export function clientLabel(job: JobRecord, nodeIP: string | undefined, wl: readonly WhitelistItem[]) {
  let client = job.clientIP || job.origName
  const at = client.lastIndexOf('@')
  if (at >= 0) client = client.slice(at + 1)
  return { client, remark: remarkOf(client, nodeIP, wl) }
}

export type TimeRange = 'all' | 'today' | 'yesterday' | 'week' | 'custom'
export const WEEK_MS = 604_800_000

export interface JobFilter {
  status: string
  range: TimeRange
  from: string
  to: string
  keyword: string
  newestFirst: boolean
}

function pad(n: number): string {
  return String(n).padStart(2, '0')
}

export function localDate(d: Date): string {
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`
}

function inRange(job: JobRecord, f: JobFilter, now: Date): boolean {
  const day = job.createdAt.slice(0, 10)
  switch (f.range) {
    case 'today':
      return day === localDate(now)
    case 'yesterday':
      return day === localDate(new Date(now.getFullYear(), now.getMonth(), now.getDate() - 1))
    case 'week': {
      const t = Date.parse(job.createdAt)
      return Number.isFinite(t) && now.getTime() - t <= WEEK_MS
    }
    case 'custom':
      return (!f.from || day >= f.from) && (!f.to || day <= f.to)
    default:
      return true
  }
}

export function filterJobs(jobs: readonly JobRecord[], f: JobFilter, now: Date): JobRecord[] {
  const kw = f.keyword.trim().toLowerCase()
  const out = jobs.filter(
    (j) =>
      (!f.status || j.status === f.status) &&
      inRange(j, f, now) &&
      (!kw || [j.id, j.origName, j.clientIP, j.printer].some((s) => s.toLowerCase().includes(kw))),
  )
  const ts = (j: JobRecord) => Date.parse(j.createdAt) || 0
  return out.sort((a, b) => (f.newestFirst ? ts(b) - ts(a) : ts(a) - ts(b)))
}

export const STATUS_TAGS: Record<string, string> = {
  queued: '排队',
  printing: '打印中',
  done: '成功',
  failed: '失败',
  canceled: '取消',
}

export const statusTag = (s: string) => STATUS_TAGS[s] ?? '取消'

/** MM-DD HH:MM of an RFC 3339 text. */
export const shortTime = (createdAt: string) => createdAt.replace('T', ' ').slice(5, 16)

/** The folder of a spooled file: everything before its last path separator. */
export function folderOf(path: string): string {
  const cut = Math.max(path.lastIndexOf('\\'), path.lastIndexOf('/'))
  return cut > 0 ? path.slice(0, cut) : path
}

export const sortTitle = (newestFirst: boolean) =>
  newestFirst ? '当前：最新在前，点击切换为最早在前' : '当前：最早在前，点击切换为最新在前'

// ---- logs ----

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

/** A message as lines (cut after every "，"), each split around IPv4 addresses. */
export function messageLines(msg: string, nodeIP: string | undefined, wl: readonly WhitelistItem[]): Segment[][] {
  const lines = msg.split(/(?<=，)/)
  return lines.map((line) => {
    const segs: Segment[] = []
    let last = 0
    for (const m of line.matchAll(IPV4)) {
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
