// A loopback-free stand-in for fetch: each port maps to a handler; a port
// without one refuses like a closed socket. Records every call made.
export type Handler = (path: string, init: RequestInit | undefined) => Response | Promise<Response>

export interface FakeNet {
  fetch: typeof fetch
  calls: { port: number; path: string; init: RequestInit | undefined }[]
  ports: Map<number, Handler>
  probes(): number
}

export function json(body: unknown, status = 200): Response {
  return new Response(JSON.stringify(body), { status, headers: { 'Content-Type': 'application/json' } })
}

export function fakeNet(initial: Record<number, Handler> = {}): FakeNet {
  const ports = new Map<number, Handler>(Object.entries(initial).map(([p, h]) => [Number(p), h]))
  const calls: FakeNet['calls'] = []
  const fetchFn = (async (input: RequestInfo | URL, init?: RequestInit) => {
    const url = new URL(String(input))
    const port = Number(url.port)
    const path = url.pathname + url.search
    calls.push({ port, path, init })
    const handler = ports.get(port)
    if (!handler) throw new TypeError('Failed to fetch')
    return handler(path, init)
  }) as typeof fetch
  return {
    fetch: fetchFn,
    calls,
    ports,
    probes: () => calls.filter((c) => c.path === '/api/status').length,
  }
}
