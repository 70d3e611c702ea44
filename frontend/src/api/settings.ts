// Calls and answers of the settings and self-check pages.
import { request, type ActionAnswer } from '../api'

export interface SaveAnswer extends ActionAnswer {
  netSharedClosed?: number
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

export const saveSettings = (body: Record<string, unknown>) => post<SaveAnswer>('/api/settings', body)
export const createShortcut = () => post<ShortcutAnswer>('/api/tools/shortcut')
export const resetConfig = (resetPorts: boolean) => post<ActionAnswer>('/api/tools/reset-config', { resetPorts })
export const restart = () => post<ActionAnswer>('/api/tools/restart')
export const getDebugInfo = () => request<DebugInfo>('/api/debug/info')
export const disableSleep = () => post<PowerAnswer>('/api/system/disable-sleep')
export const disableNicPower = () => post<PowerAnswer>('/api/system/disable-nic-power')
export const openPowerOptions = () => post<ActionAnswer>('/api/system/open-power-options')
export const openDeviceManager = () => post<ActionAnswer>('/api/system/open-device-manager')
export const startSpooler = () => post<ActionAnswer>('/api/printers/start-spooler')
