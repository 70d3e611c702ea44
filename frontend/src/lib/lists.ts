// Rules the list pages (whitelist, jobs, logs) share: reading a positive
// setting, the remark of a client address, local dates and the sort toggle.
import type { WhitelistItem } from '../api/whitelist'

export function positiveSetting(v: unknown, fallback: number): number {
  return typeof v === 'number' && Number.isFinite(v) && v > 0 ? v : fallback
}

export const LOCAL = '本机'

export function remarkOf(ip: string, nodeIP: string | undefined, wl: readonly WhitelistItem[]): string {
  if ((nodeIP && ip === nodeIP) || ip === '127.0.0.1' || ip === '::1') return LOCAL
  return wl.find((w) => w.ip === ip)?.remark ?? ''
}

export function pad(n: number): string {
  return String(n).padStart(2, '0')
}

export function localDate(d: Date): string {
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`
}

export const sortTitle = (newestFirst: boolean) =>
  newestFirst ? '当前：最新在前，点击切换为最早在前' : '当前：最早在前，点击切换为最新在前'
