// The printer routes. Built over any request function so the tests can run
// them against a fake network; the pages use the shared wrapper.
import { request as sharedRequest, type ActionAnswer } from './client'
import type { PrinterView } from './status'

export type RequestFn = <T>(path: string, options?: { method?: string; body?: unknown }) => Promise<T>

export interface ToggleAnswer extends ActionAnswer {
  portChanged?: boolean
  oldPort?: number
  newPort?: number
  warning?: string
  printer?: PrinterView
}

export interface ScanAnswer extends Partial<ActionAnswer> {
  printers?: PrinterView[] | null
  missing?: number
  added?: number
}

export interface MessageAnswer extends ActionAnswer {
  message?: string
}

export interface ResidualItem {
  name: string
  [key: string]: unknown
}

export interface ResidualAnswer {
  ok?: boolean
  residual?: ResidualItem[] | null
  error?: string
}

export interface CleanupAnswer extends Partial<ActionAnswer> {
  deleted?: string[] | null
}

export interface UpdateBody {
  localName: string
  name: string
  port: number
  manualPort: boolean
}

export function createPrintersApi(request: RequestFn) {
  const post = <T>(path: string, body?: unknown) => request<T>(path, body === undefined ? { method: 'POST' } : { method: 'POST', body })
  return {
    toggle: (localName: string, enabled: boolean) => post<ToggleAnswer>('/api/printers/toggle', { localName, enabled }),
    scan: () => post<ScanAnswer>('/api/printers/scan'),
    openDevices: () => post<ActionAnswer>('/api/printers/open-devices', {}),
    setDefault: (localName: string) => post<MessageAnswer>('/api/printers/set-default', { localName }),
    residual: () => request<ResidualAnswer>('/api/printers/residual'),
    cleanupResidual: () => post<CleanupAnswer>('/api/printers/cleanup-residual'),
    forget: (localName: string) => post<ActionAnswer>('/api/printers/forget', { localName }),
    update: (body: UpdateBody) => post<ActionAnswer>('/api/printers/update', body),
    clearQueueRestart: () => post<MessageAnswer>('/api/printers/clear-queue-restart', {}),
    startSpooler: () => post<ActionAnswer>('/api/printers/start-spooler', {}),
  }
}

export type PrintersApi = ReturnType<typeof createPrintersApi>

// The shared wrapper is looked up per call, not at import, so the module loads
// wherever the API module is replaced by a partial stand-in.
export const printersApi: PrintersApi = createPrintersApi((path, options) => sharedRequest(path, options))
export const startSpooler = () => printersApi.startSpooler()
