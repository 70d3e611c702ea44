// The log routes: one page of the node's log by day, module, level and
// keyword, clearing it and opening its folder.
import { request, type ActionAnswer } from './client'

export interface LogRow {
  time: string
  level: string
  module: string
  msg: string
}

export interface LogsAnswer {
  logs?: LogRow[] | null
  total?: number
  counts?: Record<string, number>
  error?: string
}

export interface LogFilter {
  date: string
  module: string
  level: string
  keyword: string
}

export const LOG_PAGE_SIZE = 200

/** The query keys in the order the node's log route lists them; absent keys are left out. */
export interface LogQuery extends Partial<LogFilter> {
  offset?: number
  limit?: number
}

export function logsPath(q: LogQuery): string {
  const parts: string[] = []
  for (const k of ['date', 'module', 'level', 'keyword'] as const) {
    const v = q[k]
    if (v !== undefined) parts.push(`${k}=${encodeURIComponent(v)}`)
  }
  parts.push(`offset=${q.offset ?? 0}`, `limit=${q.limit ?? LOG_PAGE_SIZE}`)
  return '/api/logs?' + parts.join('&')
}

export const getLogs = (q: LogQuery) => request<LogsAnswer>(logsPath(q))
export const clearLogs = () => request<ActionAnswer>('/api/logs/clear', { method: 'POST' })
export const openLogFolder = () => request<ActionAnswer>('/api/logs/open-folder', { method: 'POST' })
