// The settings route: the whole configuration as stored, and a change of
// any subset of its keys.
import { request, type ActionAnswer } from './client'

/** The configuration as the settings route returns it; pages read more keys. */
export interface Settings {
  nodeName?: string
  location?: string
  httpPort?: number
  pollInterval?: number
  keepJobDays?: number
  logKeepDays?: number
  diskWarnGB?: number
  diskDangerGB?: number
  usePrintQueue?: boolean
  [key: string]: unknown
}

export interface SaveAnswer extends ActionAnswer {
  netSharedClosed?: number
}

export const getSettings = () => request<Settings>('/api/settings')
export const saveSettings = (body: Record<string, unknown>) => request<SaveAnswer>('/api/settings', { method: 'POST', body })
