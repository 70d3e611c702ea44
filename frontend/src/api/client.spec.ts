import { describe, expect, it } from 'vitest'
import {
  BACKOFF_MAX_MS, MISSING_ROUTE, MissingRoute, PORT_RANGE_FIRST, PORT_RANGE_LAST, UNREACHABLE, candidateBases, createApi, nodeMessage,
  parsePort, type Connection,
} from './client'
import { fakeNet, json, type FakeNet, type Handler } from '../testing/fakeNet'

const RANGE = PORT_RANGE_LAST - PORT_RANGE_FIRST + 1
const okStatus: Handler = () => json({ version: '2.0.0' })

function apiOn(net: FakeNet, opts: { injected?: string; stored?: string | null } = {}) {
  const clock = { now: 0 }
  const api = createApi({
    fetch: net.fetch,
    injectedBase: () => opts.injected,
    storedPort: () => opts.stored ?? null,
    now: () => clock.now,
  })
  const states: Connection[] = []
  api.subscribe((c) => states.push(c))
  return { api, clock, states }
}

describe('findApiBase', () => {
  const cases: { name: string; listening: number[]; stored?: string; injected?: string; want: string | null }[] = [
    { name: 'finds the one node in the range', listening: [34093], want: 'http://127.0.0.1:34093' },
    { name: 'stored port wins over an earlier range port', listening: [34093, 34100], stored: '34100', want: 'http://127.0.0.1:34100' },
    { name: 'stored port outside the range', listening: [34093, 8080], stored: '8080', want: 'http://127.0.0.1:8080' },
    {
      name: 'injected base wins over the stored port',
      listening: [34093, 34120],
      stored: '34093',
      injected: 'http://127.0.0.1:34120/',
      want: 'http://127.0.0.1:34120',
    },
    { name: 'invalid stored port is ignored', listening: [34095], stored: '70000', want: 'http://127.0.0.1:34095' },
    { name: 'no node at all', listening: [], want: null },
  ]
  for (const c of cases) {
    it(c.name, async () => {
      const net = fakeNet(Object.fromEntries(c.listening.map((p) => [p, okStatus])))
      const { api } = apiOn(net, { stored: c.stored, injected: c.injected })
      expect(await api.findApiBase()).toBe(c.want)
    })
  }

  it('prefers the earlier candidate even when a later one answers first', async () => {
    const slow: Handler = () => new Promise((r) => setTimeout(() => r(json({})), 30))
    const net = fakeNet({ 34091: slow, 34092: okStatus })
    const { api } = apiOn(net)
    expect(await api.findApiBase()).toBe('http://127.0.0.1:34091')
  })

  it('skips candidates that answer with a failure status', async () => {
    const net = fakeNet({ 34090: () => json({}, 403), 34091: okStatus })
    const { api } = apiOn(net)
    expect(await api.findApiBase()).toBe('http://127.0.0.1:34091')
  })

  it('shares one probe among concurrent callers and remembers the result', async () => {
    const net = fakeNet({ 34093: okStatus })
    const { api } = apiOn(net)
    const found = await Promise.all([api.findApiBase(), api.findApiBase(), api.request('/api/status')])
    expect(found.slice(0, 2)).toEqual(['http://127.0.0.1:34093', 'http://127.0.0.1:34093'])
    expect(net.probes()).toBe(RANGE + 1) // one probe round plus the request itself
    await api.findApiBase()
    expect(net.probes()).toBe(RANGE + 1)
  })
})

describe('candidateBases and parsePort', () => {
  it('lists the stored port first and each port once', () => {
    const list = candidateBases(undefined, '34100')
    expect(list[0]).toBe('http://127.0.0.1:34100')
    expect(list).toHaveLength(RANGE)
  })
  it.each([
    ['34090', 34090],
    ['1', 1],
    ['65535', 65535],
    ['0', null],
    ['65536', null],
    ['12a', null],
    ['-5', null],
    ['', null],
    [null, null],
  ])('parsePort(%j) = %j', (text, want) => {
    expect(parsePort(text)).toBe(want)
  })
})

describe('request', () => {
  it('sends method, JSON header and body to the found base and decodes the answer', async () => {
    const net = fakeNet({
      34090: (path, init) => (path === '/api/status' ? okStatus(path, init) : json({ ok: true, echo: init?.body })),
    })
    const { api } = apiOn(net)
    const got = await api.request<{ ok: boolean; echo: string }>('/api/settings', { method: 'POST', body: { a: 1 } })
    expect(got).toEqual({ ok: true, echo: '{"a":1}' })
    const call = net.calls.find((c) => c.path === '/api/settings')!
    expect(call.init?.method).toBe('POST')
    expect(call.init?.headers).toEqual({ 'Content-Type': 'application/json' })
  })

  it('defaults to GET without a body', async () => {
    const net = fakeNet({ 34090: okStatus })
    const { api } = apiOn(net)
    await api.request('/api/status')
    const last = net.calls.at(-1)!
    expect(last.init?.method).toBe('GET')
    expect(last.init?.body).toBeUndefined()
  })

  it('treats 403 as unreachable: three attempts with fresh discovery, then the final message', async () => {
    const net = fakeNet({ 34090: (path) => (path === '/api/status' ? json({}) : json({}, 403)) })
    const { api } = apiOn(net)
    await expect(api.request('/api/jobs')).rejects.toThrow(UNREACHABLE)
    expect(net.calls.filter((c) => c.path === '/api/jobs')).toHaveLength(3)
    expect(net.probes()).toBe(3 * RANGE)
  })

  it('with no node: one probe round per request, then none until the back-off has passed, doubling to 30 s', async () => {
    const net = fakeNet()
    const { api, clock, states } = apiOn(net)
    await expect(api.request('/api/status')).rejects.toThrow(UNREACHABLE)
    expect(net.probes()).toBe(RANGE)
    expect(states).toEqual(['down'])
    const waits: number[] = []
    for (let round = 0; round < 7; round++) {
      const wait = api.nextProbeIn()
      waits.push(wait)
      // Within the back-off a request fails at once, without a probe.
      const before = net.probes()
      await expect(api.request('/api/jobs')).rejects.toThrow(UNREACHABLE)
      expect(net.probes()).toBe(before)
      clock.now += wait
      await expect(api.request('/api/status')).rejects.toThrow(UNREACHABLE)
      expect(net.probes()).toBe(before + RANGE)
    }
    expect(waits).toEqual([1000, 2000, 4000, 8000, 16000, 30000, 30000])
    expect(BACKOFF_MAX_MS).toBe(30000)
  })

  it('finding the node again ends the back-off and tells the listeners', async () => {
    const net = fakeNet()
    const { api, clock, states } = apiOn(net)
    await expect(api.request('/api/status')).rejects.toThrow(UNREACHABLE)
    clock.now += api.nextProbeIn()
    await expect(api.request('/api/status')).rejects.toThrow(UNREACHABLE)
    net.ports.set(34100, okStatus)
    clock.now += api.nextProbeIn()
    expect(await api.request('/api/status')).toEqual({ version: '2.0.0' })
    expect(api.connection()).toBe('up')
    expect(states).toEqual(['down', 'up'])
    // Lost again: the first round is at once, and the back-off starts at 1 s.
    net.ports.delete(34100)
    await expect(api.request('/api/status')).rejects.toThrow(UNREACHABLE)
    expect(api.nextProbeIn()).toBe(1000)
    expect(states).toEqual(['down', 'up', 'down'])
  })

  it('the injected or stored address is probed alone first; the range only when it does not answer', async () => {
    const net = fakeNet({ 34120: okStatus, 34090: okStatus })
    const { api } = apiOn(net, { injected: 'http://127.0.0.1:34120' })
    expect(await api.findApiBase()).toBe('http://127.0.0.1:34120')
    expect(net.calls.map((c) => c.port)).toEqual([34120])

    const moved = fakeNet({ 34095: okStatus })
    const { api: other } = apiOn(moved, { stored: '34120' })
    expect(await other.findApiBase()).toBe('http://127.0.0.1:34095')
    expect(moved.calls[0]!.port).toBe(34120)
    // The stored port, then the rest of the range once each.
    expect(moved.probes()).toBe(RANGE)
    expect(new Set(moved.calls.map((c) => c.port)).size).toBe(RANGE)
  })

  it('a missing route (404) is told as such, at once, and the connection stays up', async () => {
    const net = fakeNet({ 34090: (path) => (path === '/api/status' ? okStatus(path, undefined) : json({}, 404)) })
    const { api, states } = apiOn(net)
    const failure = await api.request('/api/system/disable-sleep', { method: 'POST', body: {} }).catch((e: unknown) => e)
    expect(failure).toBeInstanceOf(MissingRoute)
    expect((failure as Error).message).toBe(MISSING_ROUTE)
    expect(net.calls.filter((c) => c.path === '/api/system/disable-sleep')).toHaveLength(1)
    expect(net.probes()).toBe(RANGE)
    expect(states).toEqual(['up'])
  })

  it('follows the node to a new port after a network error', async () => {
    const net = fakeNet({ 34090: okStatus })
    const { api } = apiOn(net)
    expect(await api.findApiBase()).toBe('http://127.0.0.1:34090')
    net.ports.delete(34090)
    net.ports.set(34111, () => json({ moved: true }))
    expect(await api.request('/api/status')).toEqual({ moved: true })
    expect(await api.findApiBase()).toBe('http://127.0.0.1:34111')
  })

  it('concurrent failures start only one new discovery', async () => {
    let down = false
    const net = fakeNet({ 34090: () => (down ? json({}, 500) : json({})) })
    const { api } = apiOn(net)
    await api.findApiBase()
    down = true
    net.ports.set(34091, () => json({}))
    const before = net.probes()
    await Promise.all([api.request('/api/x'), api.request('/api/y')])
    // the two failed calls to 34090 plus one shared round over the range
    const round = net.calls.filter((c) => c.path === '/api/status').length - before
    expect(round).toBe(RANGE)
  })

  it('an undecodable success answer counts as a failure', async () => {
    const net = fakeNet({ 34090: (path) => (path === '/api/status' ? json({}) : new Response('<html>', { status: 200 })) })
    const { api } = apiOn(net)
    await expect(api.request('/api/about')).rejects.toThrow(UNREACHABLE)
  })
})

describe('nodeMessage', () => {
  it.each([
    ['保存失败', '保存失败'],
    ['系统中没有剪贴板工具（请安装 wl-clipboard 或 xclip）', '系统中没有剪贴板工具（请安装 wl-clipboard 或 xclip）'],
    [
      '打开设备和打印机失败：无法启动设备和打印机界面：无法打开 "/x"：xdg-open 退出码 3（/usr/bin/xdg-open: 882: www-browser: not found\n/usr/bin/xdg-open: 882: w3m: not found\nxdg-open: no method available）',
      '打开设备和打印机失败：无法启动设备和打印机界面：无法打开 "/x"：xdg-open 退出码 3',
    ],
    ['first line\nsecond line', 'first line'],
    ['', ''],
  ])('%j -> %j', (text, want) => expect(nodeMessage(text)).toBe(want))
})
