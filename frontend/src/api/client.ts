// The one API client of the Web UI: finds the node's API and wraps every
// call to it; the route groups beside it (status, printers, jobs, ...) add
// the typed calls. Owns the remembered API base and the one shared discovery
// probe; both live in the closure of createApi and are changed only by
// findApiBase (sets) and by failed requests (forget). The page is single
// threaded, so no locking is needed; concurrent callers share one promise.

/** Ports the node's API may listen on when the preferred one is taken. */
export const PORT_RANGE_FIRST = 34090
export const PORT_RANGE_LAST = 34140
export const PROBE_TIMEOUT_MS = 1200
export const REPROBE_DELAY_MS = 600
export const ATTEMPTS = 3
export const UNREACHABLE = 'API 不可达，请检查服务端是否运行'
export const PORT_KEY = 'vl-api-port'

/** Business answer of an action route: status 200 with ok and maybe error. */
export interface ActionAnswer {
  ok: boolean
  error?: string
  [key: string]: unknown
}

// ---- client ----

export interface RequestOptions {
  method?: string
  body?: unknown
}

export interface ApiDeps {
  fetch: typeof fetch
  /** window.__VL_API__ as the host page injected it, if any. */
  injectedBase: () => string | undefined
  storedPort: () => string | null
  sleep: (ms: number) => Promise<void>
}

export interface Api {
  findApiBase(): Promise<string | null>
  request<T>(path: string, options?: RequestOptions): Promise<T>
}

/** "vl-api-port" is honoured only as a whole number 1–65535. */
export function parsePort(text: string | null | undefined): number | null {
  if (text == null || !/^\s*\d+\s*$/.test(text)) return null
  const n = Number(text)
  return n >= 1 && n <= 65535 ? n : null
}

export function trimSlash(url: string): string {
  return url.replace(/\/+$/, '')
}

/** Candidate bases in the order they win: injected, stored, then the range. */
export function candidateBases(injected: string | undefined, stored: string | null): string[] {
  const list: string[] = []
  if (injected && /^https?:\/\//.test(injected.trim())) list.push(trimSlash(injected.trim()))
  const port = parsePort(stored)
  if (port !== null) list.push(`http://127.0.0.1:${port}`)
  for (let p = PORT_RANGE_FIRST; p <= PORT_RANGE_LAST; p++) list.push(`http://127.0.0.1:${p}`)
  return [...new Set(list)]
}

export function createApi(deps: ApiDeps): Api {
  let base: string | null = null
  let probe: Promise<string | null> | null = null

  async function probeOne(candidate: string, signal: AbortSignal): Promise<boolean> {
    try {
      const res = await deps.fetch(candidate + '/api/status', { method: 'GET', signal })
      return res.ok
    } catch {
      return false
    }
  }

  async function runProbe(): Promise<string | null> {
    const candidates = candidateBases(deps.injectedBase(), deps.storedPort())
    const controllers = candidates.map(() => new AbortController())
    const timer = setTimeout(() => controllers.forEach((c) => c.abort()), PROBE_TIMEOUT_MS)
    const answers = candidates.map((c, i) => probeOne(c, controllers[i]!.signal))
    try {
      // All probes run at once; walking them in candidate order lets an early
      // candidate win even when a later one answers first.
      for (let i = 0; i < candidates.length; i++) {
        if (await answers[i]) return candidates[i]!
      }
      return null
    } finally {
      clearTimeout(timer)
      controllers.forEach((c) => c.abort())
    }
  }

  function findApiBase(): Promise<string | null> {
    if (base !== null) return Promise.resolve(base)
    if (probe === null) {
      const mine = runProbe().then((found) => {
        if (probe === mine) base = found
        return found
      })
      probe = mine
    }
    return probe
  }

  // A failure seen by several callers at once must not start several probes:
  // only the caller holding the current probe may clear it.
  function forget(seen: Promise<string | null> | null): void {
    if (probe === seen) {
      probe = null
      base = null
    }
  }

  // Starts or joins the discovery and tells which probe the answer came from.
  async function acquire(): Promise<{ b: string | null; seen: Promise<string | null> | null }> {
    const pending = findApiBase()
    const seen = probe
    return { b: await pending, seen }
  }

  async function request<T>(path: string, options: RequestOptions = {}): Promise<T> {
    for (let attempt = 0; attempt < ATTEMPTS; attempt++) {
      let { b, seen } = await acquire()
      if (b === null) {
        forget(seen)
        await deps.sleep(REPROBE_DELAY_MS)
        ;({ b, seen } = await acquire())
        if (b === null) continue
      }
      try {
        const init: RequestInit = {
          method: options.method ?? 'GET',
          headers: { 'Content-Type': 'application/json' },
        }
        if (options.body !== undefined) init.body = JSON.stringify(options.body)
        const res = await deps.fetch(b + path, init)
        if (res.ok) return (await res.json()) as T
      } catch {
        // network error or undecodable answer: treated like a failure status
      }
      forget(seen)
    }
    throw new Error(UNREACHABLE)
  }

  return { findApiBase, request }
}

declare global {
  interface Window {
    __VL_API__?: string
    __VL_RESTART__?: () => unknown
  }
}

function browserDeps(): ApiDeps {
  return {
    fetch: (...args) => window.fetch(...args),
    injectedBase: () => window.__VL_API__,
    storedPort: () => {
      try {
        return window.localStorage.getItem(PORT_KEY)
      } catch {
        return null
      }
    },
    sleep: (ms) => new Promise((r) => setTimeout(r, ms)),
  }
}

const api = createApi(browserDeps())
export const findApiBase = api.findApiBase
export const request = api.request
