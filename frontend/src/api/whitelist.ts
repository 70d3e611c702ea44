// The whitelist route: read with the online state, replace as a whole.
import { request } from './client'

export interface WhitelistItem {
  ip: string
  remark: string
  online: boolean
  color: number
}

export interface WhitelistAnswer {
  items: WhitelistItem[] | null
}

/** The answer of a save: the stored items, without their online state. */
export interface SavedWhitelist {
  ok: boolean
  error?: string
  items?: { ip: string; remark?: string; color?: number }[] | null
}

export const getWhitelist = () => request<WhitelistAnswer>('/api/whitelist')

export function saveWhitelist(items: WhitelistItem[]): Promise<SavedWhitelist> {
  const body = { items: items.map((i) => ({ ip: i.ip, remark: i.remark ?? '', color: i.color })) }
  return request<SavedWhitelist>('/api/whitelist', { method: 'POST', body })
}
