// The node's tool routes: disk usage, about, desktop shortcut, configuration
// reset, restart, the self-check and the long-running-host power tools.
import { request, type ActionAnswer } from './client'

export interface DiskDrive {
  drive: string
  total: number
  free: number
}

export interface DiskInfo {
  appDataSize: number
  dataSize: number
  logSize: number
  appDrive: string
  drives: DiskDrive[] | null
}

export interface AboutAnswer {
  ok?: boolean
  content?: string
}

export interface ShortcutAnswer extends ActionAnswer {
  message?: string
}

export interface PowerAnswer extends ActionAnswer {
  detail?: string
  done?: number
}

export type CheckLevel = 'ok' | 'warn' | 'error' | 'info'

export interface Check {
  name: string
  level: CheckLevel | string
  detail: string
}

export interface DebugInfo {
  version: string
  os: string
  arch: string
  baseDir: string
  configPath: string
  logDir: string
  api: string | number
  ip: string
  ports: number[] | null
  checks: Check[] | null
}

const post = <T>(path: string, body: unknown = {}) => request<T>(path, { method: 'POST', body })

export const getDisk = () => request<DiskInfo>('/api/disk')
export const getAbout = () => request<AboutAnswer>('/api/about')
export const createShortcut = () => post<ShortcutAnswer>('/api/tools/shortcut')
export const resetConfig = (resetPorts: boolean) => post<ActionAnswer>('/api/tools/reset-config', { resetPorts })
export const restart = () => post<ActionAnswer>('/api/tools/restart')
export const getDebugInfo = () => request<DebugInfo>('/api/debug/info')
export const disableSleep = () => post<PowerAnswer>('/api/system/disable-sleep')
export const disableNicPower = () => post<PowerAnswer>('/api/system/disable-nic-power')
export const openPowerOptions = () => post<ActionAnswer>('/api/system/open-power-options')
export const openDeviceManager = () => post<ActionAnswer>('/api/system/open-device-manager')
