// Calls and answer shapes of the whitelist, job and log pages.
import { request, type ActionAnswer, type WhitelistItem } from '../api'

export interface SavedWhitelist {
  ok: boolean
  error?: string
  items?: { ip: string; remark?: string; color?: number }[] | null
}

export interface JobRecord {
  id: string
  status: string
  origName: string
  clientIP: string
  printer: string
  dataType: string
  createdAt: string
  filePath: string
  /** Why the job failed, as the node recorded it; empty for others. */
  message: string
}

export interface LogLine {
  time: string
  level: string
  module: string
  msg: string
}

export interface LogPage {
  logs?: LogLine[] | null
  total?: number
  counts?: Record<string, number>
  error?: string
}

export interface RetryManyAnswer {
  ok?: boolean
  retried?: number
  failed?: string[] | null
}

export const LOG_PAGE_SIZE = 200

function text(v: unknown): string {
  return typeof v === 'string' ? v : ''
}

/** The node spells the client key "clientIp"; older answers used "clientIP". */
export function toJob(raw: Record<string, unknown>): JobRecord {
  return {
    id: text(raw.id),
    status: text(raw.status),
    origName: text(raw.origName),
    clientIP: text(raw.clientIp) || text(raw.clientIP),
    printer: text(raw.printer),
    dataType: text(raw.dataType),
    createdAt: text(raw.createdAt),
    filePath: text(raw.filePath),
    message: text(raw.message),
  }
}

export function saveWhitelist(items: WhitelistItem[]): Promise<SavedWhitelist> {
  const body = { items: items.map((i) => ({ ip: i.ip, remark: i.remark ?? '', color: i.color })) }
  return request<SavedWhitelist>('/api/whitelist', { method: 'POST', body })
}

const q = encodeURIComponent

// Actions go as POST (the node refuses GET for them); their values ride in the query.
export const retryJob = (id: string) => request<ActionAnswer>(`/api/jobs/retry?id=${q(id)}`, { method: 'POST' })
export const cancelJob = (id: string) => request<ActionAnswer>(`/api/jobs/cancel?id=${q(id)}`, { method: 'POST' })
export const retryMany = (ids: string[]) => request<RetryManyAnswer>('/api/jobs/retry-many', { method: 'POST', body: { ids } })
export const openPath = (path: string) =>
  request<ActionAnswer>(`/api/open-path?type=folder&path=${q(path)}`, { method: 'POST' })
export const copyClipboard = (value: string) =>
  request<ActionAnswer>(`/api/copy-clipboard?text=${q(value)}`, { method: 'POST' })

export interface LogFilterQuery {
  date: string
  module: string
  level: string
  keyword: string
}

export function fetchLogs(f: LogFilterQuery, offset: number, limit = LOG_PAGE_SIZE): Promise<LogPage> {
  const params = new URLSearchParams({
    date: f.date,
    module: f.module,
    level: f.level,
    keyword: f.keyword,
    offset: String(offset),
    limit: String(limit),
  })
  return request<LogPage>('/api/logs?' + params.toString())
}

export const clearLogs = () => request<ActionAnswer>('/api/logs/clear', { method: 'POST' })
export const openLogFolder = () => request<ActionAnswer>('/api/logs/open-folder', { method: 'POST' })
