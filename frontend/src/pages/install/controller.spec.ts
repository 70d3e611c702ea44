import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { reactive, ref } from 'vue'
import { createApi } from '../../api/client'
import { createInstallApi, type InstalledPrinter, type RemotePrinter } from '../../api/install'
import type { Status } from '../../api/status'
import type { ConsoleLine, LogFollower } from '../../lib/logFollower'
import { fakeNet, json, type Handler } from '../../testing/fakeNet'
import { BUSY, CONSOLE_MAX, LOG_BATCH, LOG_DELAY_MS, PREFS_DELAY_MS, createInstallController, type AvailableRow } from './controller'
import { FORBIDDEN_NAME, SELF_REFUSED } from './names'

const PORT = 34090
const NODE_IP = '192.168.1.5'
/** A route that answers with a server error: the request wrapper gives up with its "unreachable" text. */
const DOWN = Symbol('down')
const UNREACHABLE = 'API 不可达，请检查服务端是否运行'

type Route = unknown | typeof DOWN | ((body: any) => unknown)

function status(): Status {
  return {
    version: '2', node: { name: 'n', location: '', ip: NODE_IP, httpPort: PORT }, printers: [], queueStats: {},
    networkOk: true, networkType: 'ethernet', spoolerRunning: true, whitelistCnt: 0, clientCount: 0, rawPorts: [],
  }
}

const installed = (name: string, nodeIP: string, port: number, over: Partial<InstalledPrinter> = {}): InstalledPrinter => ({
  id: '', name, model: 'HP LaserJet 1020', driver: 'HP LaserJet 1020', printProcessor: 'WinPrint', datatype: 'RAW', nodeIP, port, ...over,
})

const remote = (name: string, port: number, over: Partial<RemotePrinter> = {}): RemotePrinter => ({
  id: `${name}|${port}`, name, model: 'HP LaserJet 1020', port, status: 'not-installed', ...over,
})

/** Routes every fresh page meets: nothing saved, nothing installed, one driver, a log file. */
const BASE: Record<string, Route> = {
  '/api/install/prefs': { ok: true, ip: '', port: '' },
  '/api/install/installed': { ok: true, installed: [] },
  '/api/install/drivers': { ok: true, drivers: ['HP LaserJet 1020'] },
  '/api/install/log/start': { ok: true, file: 'install-20261220-100000.log' },
  '/api/install/log/append': { ok: true },
}

function setup(routes: Record<string, Route> = {}) {
  const table: Record<string, Route> = { ...BASE, ...routes }
  const handler: Handler = (path, init) => {
    if (path === '/api/status') return json(status())
    const method = init?.method ?? 'GET'
    // The preference route reads on GET and saves on POST.
    const r = path === '/api/install/prefs' && method === 'POST' ? (table['POST /api/install/prefs'] ?? { ok: true }) : table[path]
    if (r === undefined) return json({}, 404)
    if (r === DOWN) return json({}, 500)
    const body = init?.body ? JSON.parse(String(init.body)) : undefined
    const v = typeof r === 'function' ? (r as (b: unknown) => unknown)(body) : r
    return v instanceof Promise ? v.then((x) => json(x)) : json(v)
  }
  const net = fakeNet({ [PORT]: handler })
  const client = createApi({ fetch: net.fetch, injectedBase: () => undefined, storedPort: () => String(PORT), now: () => Date.now() })
  const state = reactive({ status: status() as Status | null })
  const toasts: [string, string | undefined][] = []
  const confirm = vi.fn(async (_m: string, _o?: unknown) => true)
  let onLines: ((fresh: ConsoleLine[]) => void) | null = null
  const followed: string[] = []
  const stop = vi.fn(async () => {})
  const follow = (module: string, on: (fresh: ConsoleLine[]) => void): LogFollower => {
    followed.push(module)
    onLines = on
    return { lines: ref([]), seconds: ref(0), running: ref(true), stop }
  }
  const c = createInstallController({ api: createInstallApi(client.request), state, toast: (m, k) => void toasts.push([m, k]), confirm, follow })
  const sent = (path: string, method = 'POST') =>
    net.calls.filter((x) => x.path === path && (x.init?.method ?? 'GET') === method).map((x) => (x.init?.body ? JSON.parse(String(x.init.body)) : undefined))
  const asked = (path: string) => net.calls.filter((x) => x.path === path).length
  const msgs = () => c.ui.lines.map((l) => [l.level, l.msg])
  return { c, net, state, toasts, confirm, sent, asked, msgs, followed, stop, table, emit: (rows: ConsoleLine[]) => onLines?.(rows) }
}

type T = ReturnType<typeof setup>

async function loaded(routes: Record<string, Route> = {}): Promise<T> {
  const t = setup(routes)
  await t.c.load()
  return t
}

/** A page connected to the node at 192.168.1.20 whose list holds `rows`. */
async function connected(rows: RemotePrinter[], routes: Record<string, Route> = {}): Promise<T> {
  const t = await loaded({ '/api/install/fetch': { ok: true, node: { name: '财务室' }, available: rows, installed: [] }, ...routes })
  t.c.ui.ip = '192.168.1.20'
  await t.c.fetchList()
  t.toasts.length = 0
  return t
}

beforeEach(() => vi.useFakeTimers({ now: new Date(2026, 11, 20, 10, 0, 0) }))
afterEach(() => vi.useRealTimers())

describe('showing the page', () => {
  it('loads preferences, installed printers, drivers and a log file at once; rows get their ids', async () => {
    const t = await loaded({
      '/api/install/prefs': { ok: true, ip: '10.0.0.8', port: '34091' },
      '/api/install/installed': { ok: true, installed: [installed('Velora-HP', '10.0.0.8', 9101)] },
    })
    expect(['/api/install/prefs', '/api/install/installed', '/api/install/drivers', '/api/install/log/start'].map(t.asked)).toEqual([1, 1, 1, 1])
    expect(t.sent('/api/install/log/start')).toEqual([{}])
    expect([t.c.ui.ip, t.c.ui.apiPort]).toEqual(['10.0.0.8', '34091'])
    expect(t.c.ui.installed.map((p) => p.id)).toEqual(['Velora-HP'])
    expect(t.c.ui.drivers).toEqual(['HP LaserJet 1020'])
    expect(t.toasts).toEqual([])
  })

  it.each([
    ['nothing saved', { ok: true, ip: '', port: '' }, '192.168..', '34090'],
    ['an invalid address', { ok: true, ip: '192.168.1', port: '34095' }, '192.168..', '34095'],
    ['an invalid port', { ok: true, ip: '10.1.1.1', port: '0' }, '10.1.1.1', '34090'],
  ])('with %s the fields keep what is not valid', async (_what, prefs, ip, port) => {
    const t = await loaded({ '/api/install/prefs': prefs })
    expect([t.c.ui.ip, t.c.ui.apiPort]).toEqual([ip, port])
  })

  it.each([
    ['a refusal with its text', { ok: false, error: '读取本机已安装Velora打印机失败：拒绝访问' }, '读取本机已安装Velora打印机失败：拒绝访问'],
    ['a refusal without text', { ok: false }, '读取已安装Velora打印机失败'],
    ['a node that does not answer', DOWN, '读取已安装Velora打印机失败：无法连接本地服务'],
  ])('the installed list failing with %s says so in a toast and in the section', async (_what, answer, text) => {
    const t = await loaded({ '/api/install/installed': answer })
    expect(t.toasts).toEqual([[text, 'err']])
    expect(t.c.ui.installedError).toBe(text)
    expect(t.c.ui.installedKnown).toBe(false)
  })

  it('a node without the install routes says the function is missing, once', async () => {
    const t = setup(Object.fromEntries(Object.keys(BASE).map((k) => [k, undefined])))
    for (const k of Object.keys(BASE)) delete t.table[k]
    await t.c.load()
    expect(t.toasts).toEqual([['此功能在本机版本中不可用', 'err']])
    expect(t.c.ui.installedError).toBe('此功能在本机版本中不可用')
  })
})

describe('preferences', () => {
  it('a change before the preferences arrived is not saved; later changes are, 300 ms after the last', async () => {
    let answer!: (v: unknown) => void
    const t = setup({ '/api/install/prefs': () => new Promise((r) => (answer = r)) })
    const done = t.c.load()
    await vi.advanceTimersByTimeAsync(0)
    t.c.ui.ip = '10.0.0.1'
    await vi.advanceTimersByTimeAsync(PREFS_DELAY_MS * 2)
    expect(t.sent('/api/install/prefs')).toEqual([])
    answer({ ok: true, ip: '10.9.9.9', port: '' })
    await done
    // What the user typed stays.
    expect(t.c.ui.ip).toBe('10.0.0.1')
    t.c.ui.ip = '10.0.0.2'
    await vi.advanceTimersByTimeAsync(PREFS_DELAY_MS - 50)
    t.c.ui.apiPort = '34100'
    await vi.advanceTimersByTimeAsync(PREFS_DELAY_MS - 50)
    expect(t.sent('/api/install/prefs')).toEqual([])
    await vi.advanceTimersByTimeAsync(100)
    expect(t.sent('/api/install/prefs')).toEqual([{ ip: '10.0.0.2', port: '34100' }])
  })

  it('a change that leaves a field invalid saves nothing and cancels the pending save', async () => {
    const t = await loaded()
    t.c.ui.ip = '10.0.0.2'
    await vi.advanceTimersByTimeAsync(100)
    t.c.ui.apiPort = '70000'
    await vi.advanceTimersByTimeAsync(PREFS_DELAY_MS * 3)
    expect(t.sent('/api/install/prefs')).toEqual([])
  })

  it('leaving the page saves a pending change at once', async () => {
    const t = await loaded()
    t.c.ui.ip = '10.0.0.3'
    await t.c.dispose()
    expect(t.sent('/api/install/prefs')).toEqual([{ ip: '10.0.0.3', port: '34090' }])
    await vi.advanceTimersByTimeAsync(PREFS_DELAY_MS * 2)
    expect(t.sent('/api/install/prefs')).toHaveLength(1)
  })
})

describe('console and session log', () => {
  const lines = (n: number, from = 0) => Array.from({ length: n }, (_, i) => ({ time: '2026-12-20 10:00:00', level: '信息', message: `l${from + i}` }))
  const appended = (t: T) => t.sent('/api/install/log/append').slice(1)

  /**
   * A fetch whose answer waits, so the follower runs; its own first line is
   * sent before the test's lines come. Returns the answer to give.
   */
  async function following(t: T): Promise<() => Promise<void>> {
    let answer!: (v: unknown) => void
    t.table['/api/install/fetch'] = () => new Promise((r) => (answer = r))
    t.c.ui.ip = '192.168.1.20'
    const run = t.c.fetchList()
    await vi.advanceTimersByTimeAsync(LOG_DELAY_MS)
    expect(t.sent('/api/install/log/append').map((b) => b.lines.map((l: { msg: string }) => l.msg))).toEqual([['正在连接服务端 192.168.1.20:34090…']])
    return async () => {
      answer({ ok: false })
      await run
    }
  }

  it('250 lines queued at once go out as two requests of 200 and 50, one after the other', async () => {
    let release: (() => void) | null = null
    const t = await loaded({
      '/api/install/log/append': () => (release === null ? { ok: true } : new Promise((r) => (release = () => r({ ok: true })))),
    })
    const finish = await following(t)
    release = () => {}
    t.emit(lines(250))
    await vi.advanceTimersByTimeAsync(LOG_DELAY_MS - 1)
    expect(appended(t)).toHaveLength(0)
    await vi.advanceTimersByTimeAsync(1)
    expect(appended(t).map((b) => b.lines.length)).toEqual([LOG_BATCH])
    // The next batch waits for the answer, and then 600 ms more.
    await vi.advanceTimersByTimeAsync(LOG_DELAY_MS * 3)
    expect(appended(t)).toHaveLength(1)
    release!()
    await vi.advanceTimersByTimeAsync(LOG_DELAY_MS - 1)
    expect(appended(t)).toHaveLength(1)
    await vi.advanceTimersByTimeAsync(1)
    const sent = appended(t)
    expect(sent.map((b) => b.lines.length)).toEqual([200, 50])
    expect(sent.every((b) => b.file === 'install-20261220-100000.log')).toBe(true)
    expect(sent.flatMap((b) => b.lines.map((l: { msg: string }) => l.msg))).toEqual(lines(250).map((l) => l.message))
    expect(sent[0].lines[0]).toEqual({ time: '2026-12-20 10:00:00', level: '信息', msg: 'l0' })
    release = null
    await finish()
  })

  it('the console keeps the last 300 lines; the log gets every line', async () => {
    const t = await loaded()
    const finish = await following(t)
    t.emit(lines(320))
    expect(t.c.ui.lines).toHaveLength(CONSOLE_MAX)
    expect(t.c.ui.lines[0]!.msg).toBe('l20')
    expect(t.c.ui.lines.at(-1)!.msg).toBe('l319')
    await vi.advanceTimersByTimeAsync(LOG_DELAY_MS * 3)
    expect(appended(t).map((b) => b.lines.length)).toEqual([200, 120])
    await finish()
  })

  it('leaving the page sends what is queued at once, in batches of at most 200', async () => {
    const t = await loaded()
    const finish = await following(t)
    t.emit(lines(450))
    await t.c.dispose()
    expect(appended(t).map((b) => b.lines.length)).toEqual([200, 200, 50])
    // What the operation still says after that goes out as well.
    await finish()
    await vi.advanceTimersByTimeAsync(0)
    expect(appended(t).slice(3).map((b) => b.lines.map((l: { msg: string }) => l.msg))).toEqual([['获取打印机列表失败']])
  })

  it('lines from before the log file was started wait for it', async () => {
    let answer!: (v: unknown) => void
    const t = setup({ '/api/install/log/start': () => new Promise((r) => (answer = r)), '/api/install/fetch': { ok: false, error: 'x' } })
    const done = t.c.load()
    t.c.ui.ip = '192.168.1.20'
    await t.c.fetchList()
    await vi.advanceTimersByTimeAsync(LOG_DELAY_MS * 2)
    expect(t.sent('/api/install/log/append')).toEqual([])
    answer({ ok: true, file: 'install-x.log' })
    await done
    await vi.advanceTimersByTimeAsync(LOG_DELAY_MS)
    expect(t.sent('/api/install/log/append')).toEqual([
      {
        file: 'install-x.log',
        lines: [
          { time: '2026-12-20 10:00:00', level: '信息', msg: '正在连接服务端 192.168.1.20:34090…' },
          { time: '2026-12-20 10:00:00', level: '错误', msg: 'x' },
        ],
      },
    ])
  })

  it('without a log file the console still works and nothing is sent', async () => {
    const t = await loaded({ '/api/install/log/start': { ok: false, error: '创建安装日志目录失败：拒绝访问' }, '/api/install/fetch': { ok: false, error: 'x' } })
    t.c.ui.ip = '192.168.1.20'
    await t.c.fetchList()
    await t.c.dispose()
    expect(t.c.ui.lines).toHaveLength(2)
    expect(t.asked('/api/install/log/append')).toBe(0)
    expect(t.toasts).toEqual([['x', 'err']])
  })
})

describe('fetching the list', () => {
  it.each([
    ['an incomplete address', '192.168..', '34090', '服务端 IP 未填写或格式不正确（示例：192.168.1.100）'],
    ['a bad API port', '192.168.1.20', '0', 'API 端口未填写或格式不正确'],
    ['a loopback address', '127.0.0.5', '34090', SELF_REFUSED],
    ["the node's own address", NODE_IP, '34090', SELF_REFUSED],
  ])('%s is refused without a request', async (_what, ip, port, text) => {
    const t = await loaded()
    Object.assign(t.c.ui, { ip, apiPort: port })
    await t.c.fetchList()
    expect(t.toasts).toEqual([[text, 'warn']])
    expect(t.asked('/api/install/fetch')).toBe(0)
    expect(t.followed).toEqual([])
  })

  it('lists the node, its rows with ids and the installed printers; saves the preferences at once', async () => {
    const t = await loaded({
      '/api/install/fetch': {
        ok: true,
        node: { name: '财务室', ip: '192.168.1.20', httpPort: 34090 },
        available: [remote('HP', 9101, { status: 'driver-exists', driver: 'HP LaserJet 1020' }), { ...remote('Canon', 9102), id: '' }],
        installed: [installed('Velora-Epson', '192.168.1.20', 9100)],
      },
    })
    t.c.ui.ip = '192.168.1.20'
    await t.c.fetchList()
    expect(t.sent('/api/install/prefs')).toEqual([{ ip: '192.168.1.20', port: '34090' }])
    expect(t.sent('/api/install/fetch')).toEqual([{ ip: '192.168.1.20', port: '34090' }])
    expect(t.c.ui.available.map((r) => [r.id, r.nodeIP, r.nodeName])).toEqual([
      ['HP|9101', '192.168.1.20', '财务室'],
      ['Canon|9102', '192.168.1.20', '财务室'],
    ])
    expect(t.c.ui.installed.map((p) => p.name)).toEqual(['Velora-Epson'])
    expect([t.c.ui.connected, t.c.ui.node, t.c.ui.connectedTo]).toEqual([true, '财务室', '192.168.1.20:34090'])
    expect(t.msgs()).toEqual([
      ['信息', '正在连接服务端 192.168.1.20:34090…'],
      ['成功', '已连接「财务室」：可安装 2 台'],
    ])
    expect(t.toasts).toEqual([['已连接「财务室」，可安装 2 台', 'ok']])
    expect(t.followed).toEqual(['安装打印机'])
    expect(t.stop).toHaveBeenCalledOnce()
    expect(t.c.ui.consoleOpen).toBe(true)
    expect(t.c.ui.fetching).toBe(false)
  })

  it('a node without a name is named by its address', async () => {
    const t = await connected([], { '/api/install/fetch': { ok: true, node: { name: '' }, available: [], installed: [] } })
    expect(t.c.ui.node).toBe('192.168.1.20')
  })

  it.each([
    ['refused with its text', { ok: false, error: '无法连接节点：目标机器拒绝连接。可能原因：1.节点服务未启动' }, '无法连接节点：目标机器拒绝连接。可能原因：1.节点服务未启动'],
    ['refused without text', { ok: false }, '获取打印机列表失败'],
    ['not answered', DOWN, UNREACHABLE],
  ])('a fetch %s shows an error line and a toast; the follower stops', async (_what, answer, text) => {
    const t = await loaded({ '/api/install/fetch': answer })
    t.c.ui.ip = '192.168.1.20'
    await t.c.fetchList()
    expect(t.msgs().at(-1)).toEqual(['错误', text])
    expect(t.toasts).toEqual([[text, 'err']])
    expect(t.stop).toHaveBeenCalledOnce()
    expect(t.c.ui.connected).toBe(false)
  })

  it('is ignored while an operation runs', async () => {
    let answer!: (v: unknown) => void
    const t = await loaded({ '/api/install/fetch': () => new Promise((r) => (answer = r)) })
    t.c.ui.ip = '192.168.1.20'
    const first = t.c.fetchList()
    await vi.advanceTimersByTimeAsync(0)
    expect(t.c.busy.value).toBe(true)
    await t.c.fetchList()
    expect(t.asked('/api/install/fetch')).toBe(1)
    answer({ ok: true, node: { name: 'x' }, available: [], installed: [] })
    await first
    expect(t.c.busy.value).toBe(false)
  })
})

describe('installing from the list', () => {
  const HP = remote('Velora-HP LaserJet', 9101, { status: 'driver-exists', driver: 'HP LaserJet 1020' })
  const CANON = remote('Canon LBP2900', 0, { model: 'Canon LBP2900' })

  it('opens with the stripped name, and the matched driver when the row has one', async () => {
    const t = await connected([HP, CANON])
    t.c.openInstall(t.c.ui.available[0]!)
    expect(t.c.ui.install).toMatchObject({ open: true, prefix: 'Velora', name: 'HP LaserJet' })
    expect(t.c.ui.install.drv).toMatchObject({ mode: 'installed', driver: 'HP LaserJet 1020' })
    expect(t.c.installPreview.value).toBe('Velora-HP LaserJet')
    t.c.ui.install.name = '  '
    expect(t.c.installPreview.value).toBe('Velora-HP LaserJet')
    t.c.ui.install.prefix = ''
    t.c.ui.install.name = '财务室'
    expect(t.c.installPreview.value).toBe('财务室')
    t.c.closeInstall()
    t.c.openInstall(t.c.ui.available[1]!)
    expect(t.c.ui.install.drv).toMatchObject({ mode: 'folder', driver: '' })
  })

  it('installs with the matched driver, removes the row and reloads the lists', async () => {
    const t = await connected([HP, CANON], { '/api/install/start': { ok: true, name: 'Velora-HP LaserJet', warning: '' } })
    t.c.openInstall(t.c.ui.available[0]!)
    // The card's address changed after the list came: the row's own node is used.
    t.c.ui.ip = '192.168.1.99'
    await t.c.installFromList()
    expect(t.sent('/api/install/start')).toEqual([
      { ip: '192.168.1.20', name: 'Velora-HP LaserJet', port: 9101, driverMode: 'installed', driver: 'HP LaserJet 1020', driverDir: '', driverModel: '', serviceModel: 'HP LaserJet 1020' },
    ])
    expect(t.c.ui.install.open).toBe(false)
    expect(t.c.ui.available.map((r) => r.name)).toEqual(['Canon LBP2900'])
    expect(t.toasts).toEqual([['已安装「Velora-HP LaserJet」', 'ok']])
    expect(t.msgs().slice(-2)).toEqual([
      ['信息', '已提交安装请求「Velora-HP LaserJet」，正在准备驱动和端口…'],
      ['成功', '安装完成：Velora-HP LaserJet'],
    ])
    expect(t.asked('/api/install/installed')).toBe(2)
    expect(t.asked('/api/install/drivers')).toBe(2)
    expect(t.c.ui.installing).toBe(false)
  })

  it('a port of 0 is sent as 9100, folder mode sends the folder and the model, a warning comes as a warning toast', async () => {
    const t = await connected([CANON], {
      '/api/install/models': { ok: true, models: ['Canon LBP2900'], infCount: 1 },
      '/api/install/start': { ok: true, name: 'Velora-Canon LBP2900 (Velora打印)', warning: '创建端口提示：端口已存在' },
    })
    t.c.openInstall(t.c.ui.available[0]!)
    t.c.ui.install.drv.dir = '/drivers/canon '
    await t.c.folderEdited(t.c.ui.install.drv)
    expect(t.c.ui.install.drv.model).toBe('Canon LBP2900')
    await t.c.installFromList()
    expect(t.sent('/api/install/start')[0]).toMatchObject({ port: 9100, driverMode: 'folder', driver: '', driverDir: '/drivers/canon', driverModel: 'Canon LBP2900', serviceModel: 'Canon LBP2900' })
    expect(t.toasts).toEqual([['安装完成：Velora-Canon LBP2900 (Velora打印)（创建端口提示：端口已存在）', 'warn']])
  })

  it.each([
    ['a colon', { name: 'HP:1' }, FORBIDDEN_NAME],
    ['a double quote', { prefix: 'Velora"', name: 'HP' }, FORBIDDEN_NAME],
    ['nothing at all', { prefix: '', name: '' }, null],
  ])('a name with %s is refused without a request', async (_what, fields, text) => {
    const t = await connected([remote('-', 9101, { status: 'driver-exists', driver: 'HP LaserJet 1020' })])
    t.c.openInstall(t.c.ui.available[0]!)
    Object.assign(t.c.ui.install, fields)
    await t.c.installFromList()
    expect(t.toasts).toEqual([[text ?? '请填写打印机名称', 'warn']])
    expect(t.asked('/api/install/start')).toBe(0)
  })

  it('a row of a loopback node is refused', async () => {
    const t = await connected([HP])
    t.c.openInstall({ ...(t.c.ui.available[0] as AvailableRow), nodeIP: '127.0.0.1' })
    await t.c.installFromList()
    expect(t.toasts).toEqual([[SELF_REFUSED, 'warn']])
    expect(t.asked('/api/install/start')).toBe(0)
  })

  it.each([
    ['refused with its text', { ok: false, error: '添加打印机失败：拒绝访问。请右键以管理员身份运行本程序' }, '添加打印机失败：拒绝访问。请右键以管理员身份运行本程序'],
    ['refused without text', { ok: false }, '安装Velora打印机失败'],
    ['not answered', DOWN, '安装Velora打印机失败：无法连接本地服务'],
  ])('an installation %s keeps the dialog open with its lines', async (_what, answer, text) => {
    const t = await connected([HP], { '/api/install/start': answer })
    t.c.openInstall(t.c.ui.available[0]!)
    const before = t.c.ui.lines.length
    await t.c.installFromList()
    expect(t.c.ui.install.open).toBe(true)
    expect(t.c.ui.lines.filter((l) => l.id >= t.c.ui.install.from!).map((l) => l.msg)).toEqual(['已提交安装请求「Velora-HP LaserJet」，正在准备驱动和端口…', text])
    expect(t.c.ui.lines).toHaveLength(before + 2)
    expect(t.toasts).toEqual([[text, 'err']])
    expect(t.c.ui.available).toHaveLength(1)
  })

  it('refuses to open another dialog while one installation runs', async () => {
    let answer!: (v: unknown) => void
    const t = await connected([HP, CANON], { '/api/install/start': () => new Promise((r) => (answer = r)) })
    t.c.openInstall(t.c.ui.available[0]!)
    const run = t.c.installFromList()
    await vi.advanceTimersByTimeAsync(0)
    t.c.closeInstall()
    expect(t.c.ui.install.open).toBe(true)
    t.c.openManual()
    t.c.openEdit(installed('x', '1.1.1.1', 9100))
    expect(t.toasts).toEqual([[BUSY, 'warn'], [BUSY, 'warn']])
    expect(t.c.ui.manual.open).toBe(false)
    answer({ ok: true, name: 'Velora-HP LaserJet' })
    await run
  })
})

describe('the driver folder', () => {
  async function form(routes: Record<string, Route>) {
    const t = await connected([remote('Canon', 9101)], routes)
    t.c.openInstall(t.c.ui.available[0]!)
    return { t, d: t.c.ui.install.drv }
  }

  it.each([
    ['one model: chosen', { ok: true, models: ['Canon LBP2900'], infCount: 1 }, ['Canon LBP2900'], 'Canon LBP2900', []],
    ['several: none chosen', { ok: true, models: ['A', 'B'], infCount: 2 }, ['A', 'B'], '', [['驱动包包含多个型号，请选择要安装的型号', 'warn']]],
    ['none', { ok: true, models: null, infCount: 1 }, [], '', [['未从驱动目录中解析到打印驱动型号', 'warn']]],
    ['no INF file', { ok: true, models: null, infCount: 0 }, [], '', [['驱动目录中未找到 .inf 文件', 'warn']]],
    ['refused', { ok: false, error: '驱动目录不存在：/x' }, [], '', [['驱动目录不存在：/x', 'err']]],
    ['refused without text', { ok: false }, [], '', [['解析驱动目录失败', 'err']]],
    ['not answered', DOWN, [], '', [['解析驱动目录失败：无法连接本地服务', 'err']]],
  ])('browsing a folder with %s', async (_what, answer, models, model, toasts) => {
    const { t, d } = await form({ '/api/install/browse-folder': { ok: true, path: '/x' }, '/api/install/models': answer })
    await t.c.browseDriverFolder(d)
    // An unanswered request is tried again by the request wrapper, with the same body.
    expect(new Set(t.sent('/api/install/models').map((b) => JSON.stringify(b)))).toEqual(new Set([JSON.stringify({ dir: '/x' })]))
    expect([d.dir, d.models, d.model]).toEqual(['/x', models, model])
    expect(t.toasts).toEqual(toasts)
  })

  it.each([
    ['cancelled', { ok: true, path: '' }, []],
    ['refused', { ok: false }, [['无法选择驱动目录', 'err']]],
    ['not answered', DOWN, [['无法选择驱动目录：无法连接本地服务', 'err']]],
  ])('a folder dialog %s lists nothing', async (_what, answer, toasts) => {
    const { t, d } = await form({ '/api/install/browse-folder': answer })
    await t.c.browseDriverFolder(d)
    expect(t.asked('/api/install/models')).toBe(0)
    expect(d.dir).toBe('')
    expect(t.toasts).toEqual(toasts)
  })

  it('a folder typed by hand keeps the chosen model while it is offered; an empty field clears the list', async () => {
    let models = ['A', 'B']
    const { t, d } = await form({ '/api/install/models': () => ({ ok: true, models, infCount: 2 }) })
    d.dir = '/one'
    await t.c.folderEdited(d)
    d.model = 'B'
    models = ['B', 'C']
    d.dir = '/two'
    await t.c.folderEdited(d)
    expect([d.models, d.model]).toEqual([['B', 'C'], 'B'])
    models = ['C', 'D']
    await t.c.folderEdited(d)
    expect(d.model).toBe('')
    d.dir = ' '
    await t.c.folderEdited(d)
    expect([d.models, d.model]).toEqual([[], ''])
    expect(t.sent('/api/install/models')).toEqual([{ dir: '/one' }, { dir: '/two' }, { dir: '/two' }])
  })

  it('an answer for a folder that was changed since is dropped', async () => {
    const answers: ((v: unknown) => void)[] = []
    const { t, d } = await form({ '/api/install/models': () => new Promise((r) => answers.push(r)) })
    d.dir = '/old'
    const first = t.c.folderEdited(d)
    d.dir = '/new'
    const second = t.c.folderEdited(d)
    await vi.advanceTimersByTimeAsync(0)
    answers[1]!({ ok: true, models: ['New'], infCount: 1 })
    await second
    answers[0]!({ ok: true, models: ['Old'], infCount: 1 })
    await first
    expect([d.models, d.model]).toEqual([['New'], 'New'])
  })
})

describe('installed printers', () => {
  const P = installed('Velora-HP', '192.168.1.20', 9101, { id: 'Velora-HP' })

  async function withPrinter(routes: Record<string, Route> = {}) {
    return await loaded({ '/api/install/installed': { ok: true, installed: [P] }, ...routes })
  }

  it.each([
    ['sent', { ok: true }, [['成功', '测试页已发送：「Velora-HP」']], [['测试页已发送到「Velora-HP」', 'ok']]],
    ['refused', { ok: false, error: '测试页发送失败：超时' }, [['错误', '测试页发送失败：超时']], [['测试页发送失败：超时', 'err']]],
    ['refused without text', { ok: false }, [['错误', '发送测试页失败']], [['发送测试页失败', 'err']]],
    ['not answered', DOWN, [['错误', '发送测试页失败：无法连接本地服务']], [['发送测试页失败：无法连接本地服务', 'err']]],
  ])('a test page %s', async (_what, answer, tail, toasts) => {
    const t = await withPrinter({ '/api/install/test': answer })
    await t.c.testPage(t.c.ui.installed[0]!)
    expect(t.sent('/api/install/test')[0]).toEqual({ name: 'Velora-HP' })
    expect(t.msgs()).toEqual([['信息', '已提交测试页请求：「Velora-HP」'], ...tail])
    expect(t.toasts).toEqual(toasts)
    expect(t.c.ui.rowBusy).toBeNull()
  })

  it('the row is busy while its test page is on its way, and the other buttons refuse', async () => {
    let answer!: (v: unknown) => void
    const t = await withPrinter({ '/api/install/test': () => new Promise((r) => (answer = r)) })
    const run = t.c.testPage(t.c.ui.installed[0]!)
    await vi.advanceTimersByTimeAsync(0)
    expect(t.c.ui.rowBusy).toEqual({ id: 'Velora-HP', kind: 'test' })
    await t.c.deletePrinter(t.c.ui.installed[0]!)
    expect(t.confirm).not.toHaveBeenCalled()
    expect(t.toasts).toEqual([[BUSY, 'warn']])
    answer({ ok: true })
    await run
  })

  it('delete asks first, then takes the list from the answer', async () => {
    const t = await withPrinter({ '/api/install/delete': { ok: true, installed: [] } })
    await t.c.deletePrinter(t.c.ui.installed[0]!)
    expect(t.confirm).toHaveBeenCalledWith('确定删除「Velora-HP」吗？\n\n仅删除本机添加的Velora打印机连接，不会卸载打印机驱动。', {
      title: '删除打印机',
      confirmText: '删除',
      tone: 'danger',
    })
    expect(t.sent('/api/install/delete')).toEqual([{ name: 'Velora-HP' }])
    expect(t.c.ui.installed).toEqual([])
    expect(t.asked('/api/install/installed')).toBe(1)
    expect(t.msgs()).toEqual([
      ['信息', '已提交删除请求：「Velora-HP」'],
      ['成功', '已删除打印机连接：「Velora-HP」'],
    ])
    expect(t.toasts).toEqual([['已删除「Velora-HP」的打印机连接', 'ok']])
  })

  it('delete reloads the list when the answer has none; a no sends nothing', async () => {
    const t = await withPrinter({ '/api/install/delete': { ok: true } })
    t.confirm.mockResolvedValueOnce(false)
    await t.c.deletePrinter(t.c.ui.installed[0]!)
    expect(t.asked('/api/install/delete')).toBe(0)
    await t.c.deletePrinter(t.c.ui.installed[0]!)
    expect(t.asked('/api/install/installed')).toBe(2)
  })

  it.each([
    ['refused', { ok: false, error: '只能删除本机已安装的Velora打印机：x' }, '只能删除本机已安装的Velora打印机：x'],
    ['refused without text', { ok: false }, '删除打印机失败'],
    ['not answered', DOWN, '删除打印机失败：无法连接本地服务'],
  ])('a delete %s', async (_what, answer, text) => {
    const t = await withPrinter({ '/api/install/delete': answer })
    await t.c.deletePrinter(t.c.ui.installed[0]!)
    expect(t.msgs().at(-1)).toEqual(['错误', text])
    expect(t.toasts).toEqual([[text, 'err']])
    expect(t.c.ui.installed).toHaveLength(1)
  })
})

describe('changing the node address', () => {
  const P = installed('Velora-HP', '192.168.1.20', 9101, { id: 'Velora-HP' })

  async function editing(routes: Record<string, Route> = {}) {
    const t = await loaded({ '/api/install/installed': { ok: true, installed: [P] }, ...routes })
    t.c.openEdit(t.c.ui.installed[0]!)
    return t
  }

  it('starts with the row\'s address and port', async () => {
    const t = await editing()
    expect(t.c.ui.edit).toMatchObject({ open: true, ip: '192.168.1.20', port: '9101' })
  })

  it.each([
    ['an incomplete address', '192.168.1.', '9101', '服务端 IP 填写不正确，请检查四段地址', 'warn'],
    ['a loopback address', '127.0.0.1', '9101', SELF_REFUSED, 'warn'],
    ['port 0', '192.168.1.21', '0', 'RAW 端口必须是 1~65535 的数字', 'warn'],
    ['a port that is no number', '192.168.1.21', '91a', 'RAW 端口必须是 1~65535 的数字', 'warn'],
    ['nothing changed', '192.168.1.20', '9101', 'IP 和端口未修改', 'ok'],
  ])('%s sends nothing', async (_what, ip, port, text, kind) => {
    const t = await editing()
    Object.assign(t.c.ui.edit, { ip, port })
    await t.c.saveEdit()
    expect(t.asked('/api/install/edit')).toBe(0)
    expect(t.toasts).toEqual([[text, kind]])
    expect(t.c.ui.edit.open).toBe(kind !== 'ok')
  })

  it('sends the port as a number, shows the node\'s message and takes its list', async () => {
    const moved = { ...P, port: 9105 }
    const t = await editing({ '/api/install/edit': { ok: true, message: '连接已修改', installed: [moved] } })
    t.c.ui.edit.port = '9105'
    await t.c.saveEdit()
    expect(t.sent('/api/install/edit')).toEqual([{ name: 'Velora-HP', ip: '192.168.1.20', port: 9105 }])
    expect(t.c.ui.installed.map((p) => p.port)).toEqual([9105])
    expect(t.msgs()).toEqual([
      ['信息', '开始修改连接：「Velora-HP」 -> 192.168.1.20:9105'],
      ['成功', '连接已修改'],
    ])
    expect(t.toasts).toEqual([['连接已修改', 'ok']])
    expect(t.c.ui.edit.open).toBe(false)
  })

  it('without a message or a list: the page\'s own texts and a reload', async () => {
    const t = await editing({ '/api/install/edit': { ok: true } })
    t.c.ui.edit.ip = '192.168.1.21'
    await t.c.saveEdit()
    expect(t.msgs().at(-1)).toEqual(['成功', '已修改连接：「Velora-HP」 -> 192.168.1.21:9101'])
    expect(t.toasts).toEqual([['已修改「Velora-HP」的连接', 'ok']])
    expect(t.asked('/api/install/installed')).toBe(2)
  })

  it.each([
    ['refused', { ok: false, error: '目标端口已被打印机「X」使用，请更换 IP 或端口' }, '目标端口已被打印机「X」使用，请更换 IP 或端口'],
    ['refused without text', { ok: false }, '修改连接失败'],
    ['not answered', DOWN, '修改连接失败：无法连接本地服务'],
  ])('an edit %s keeps the dialog open', async (_what, answer, text) => {
    const t = await editing({ '/api/install/edit': answer })
    t.c.ui.edit.port = '9102'
    await t.c.saveEdit()
    expect(t.toasts).toEqual([[text, 'err']])
    expect(t.c.ui.edit.open).toBe(true)
  })
})

describe('manual installation', () => {
  const A = '192.168.1.20'

  async function manual(list: InstalledPrinter[], routes: Record<string, Route> = {}) {
    const t = await loaded({ '/api/install/installed': { ok: true, installed: list }, ...routes })
    t.c.ui.ip = A
    t.c.openManual()
    return t
  }

  it('opens on the first free port from 9100 and says whose 9100 is', async () => {
    const t = await manual([installed('A', A, 9100), installed('B', A, 9101), installed('C', '192.168.1.30', 9102)])
    expect(t.c.ui.manual).toMatchObject({ open: true, port: '9102', prefix: 'Velora', name: '' })
    expect(t.toasts).toEqual([['端口 9100 已被「A」使用，已自动选择空闲端口 9102；请确认服务端该端口对应的打印机', 'warn']])
    expect(t.c.manualPreview.value).toBe('Velora-192-168-1-20-9102')
  })

  it('opens on 9100 without a word when it is free', async () => {
    const t = await manual([installed('C', '192.168.1.30', 9100)])
    expect(t.c.ui.manual.port).toBe('9100')
    expect(t.toasts).toEqual([])
  })

  it.each([
    ['an incomplete address', '192.168..', '服务端 IP 未填写或格式不正确，请在弹窗内填写完整 IP'],
    ['a loopback address', '127.0.0.1', SELF_REFUSED],
  ])('opens with %s, with a warning', async (_what, ip, text) => {
    const t = await loaded()
    t.c.ui.ip = ip
    t.c.openManual()
    expect(t.c.ui.manual.open).toBe(true)
    expect(t.toasts).toEqual([[text, 'warn']])
  })

  it('reads the installed list when none is known yet and chooses again', async () => {
    let answer!: (v: unknown) => void
    const t = setup({ '/api/install/installed': () => new Promise((r) => (answer = r)) })
    const done = t.c.load()
    await vi.advanceTimersByTimeAsync(0)
    t.c.ui.ip = A
    t.c.openManual()
    expect(t.c.ui.manual.port).toBe('9100')
    answer({ ok: true, installed: [installed('A', A, 9100)] })
    await done
    await vi.advanceTimersByTimeAsync(0)
    expect(t.c.ui.manual.port).toBe('9101')
    // The list in flight was waited for, not asked again.
    expect(t.asked('/api/install/installed')).toBe(1)
  })

  it('loads the drivers when none are known', async () => {
    const t = await loaded({ '/api/install/drivers': { ok: true, drivers: [] } })
    t.c.ui.ip = A
    t.c.openManual()
    await vi.advanceTimersByTimeAsync(0)
    expect(t.asked('/api/install/drivers')).toBe(2)
  })

  it('port 9100 of a node where A uses 9100 and 9101: the field becomes 9102 with the warning, and nothing is sent', async () => {
    const t = await manual([installed('A', A, 9100), installed('A-2', A, 9101)])
    t.toasts.length = 0
    Object.assign(t.c.ui.manual, { port: '9100' })
    Object.assign(t.c.ui.manual.drv, { mode: 'installed', driver: 'HP LaserJet 1020' })
    await t.c.startManual()
    expect(t.c.ui.manual.port).toBe('9102')
    expect(t.toasts).toEqual([['端口 9100 已被「A」使用，已自动改为 9102；请确认服务端该端口对应的打印机后再安装', 'warn']])
    expect(t.asked('/api/install/start')).toBe(0)
  })

  it('a port taken to the end of the range cannot move on', async () => {
    const t = await manual([installed('Z', A, 65535)])
    Object.assign(t.c.ui.manual, { port: '65535' })
    Object.assign(t.c.ui.manual.drv, { mode: 'installed', driver: 'HP LaserJet 1020' })
    await t.c.startManual()
    expect(t.toasts.at(-1)).toEqual(['端口 65535 已被「Z」使用，且没有可用的后续端口', 'warn'])
    expect(t.c.ui.manual.port).toBe('65535')
  })

  it('the same name on that port (any letter case) is installed anew, not moved', async () => {
    const t = await manual([installed('velora-hp', A, 9100)], { '/api/install/start': { ok: true, name: 'Velora-HP' } })
    Object.assign(t.c.ui.manual, { port: '9100', name: 'HP' })
    Object.assign(t.c.ui.manual.drv, { mode: 'installed', driver: 'HP LaserJet 1020' })
    await t.c.startManual()
    expect(t.sent('/api/install/start')).toEqual([
      { ip: A, name: 'Velora-HP', port: 9100, driverMode: 'installed', driver: 'HP LaserJet 1020', driverDir: '', driverModel: '', manual: true },
    ])
  })

  it.each([
    ['an incomplete address', { ip: '10.0.0.' }, {}, '服务端 IP 未填写或格式不正确（示例：192.168.1.100）'],
    ["the node's own address", { ip: NODE_IP }, {}, SELF_REFUSED],
    ['port 0', { port: '0' }, {}, 'RAW 端口必须是 1~65535 的数字'],
    ['port 65536', { port: '65536' }, {}, 'RAW 端口必须是 1~65535 的数字'],
    ['a colon in the name', { name: 'HP:1' }, {}, FORBIDDEN_NAME],
    ['a folder without a model', {}, { mode: 'folder', dir: '/x' }, '请选择驱动目录并确认驱动型号'],
    ['no driver chosen', {}, { mode: 'installed', driver: '' }, '请选择本机已安装的驱动'],
  ])('%s is refused without a request', async (_what, fields, drv, text) => {
    const t = await manual([])
    t.toasts.length = 0
    const { ip, ...rest } = fields as { ip?: string }
    if (ip !== undefined) t.c.ui.ip = ip
    Object.assign(t.c.ui.manual, rest)
    Object.assign(t.c.ui.manual.drv, { mode: 'installed', driver: 'HP LaserJet 1020', ...drv })
    await t.c.startManual()
    expect(t.toasts).toEqual([[text, 'warn']])
    expect(t.asked('/api/install/start')).toBe(0)
  })

  it('installs by address and port with the default name, then reloads the lists', async () => {
    const t = await manual([], {
      '/api/install/models': { ok: true, models: ['M1'], infCount: 1 },
      '/api/install/start': { ok: true, name: 'Velora-192-168-1-20-9100', warning: '' },
    })
    t.c.ui.manual.drv.dir = '/pkg'
    await t.c.folderEdited(t.c.ui.manual.drv)
    await t.c.startManual()
    expect(t.sent('/api/install/start')).toEqual([
      { ip: A, name: 'Velora-192-168-1-20-9100', port: 9100, driverMode: 'folder', driver: '', driverDir: '/pkg', driverModel: 'M1', manual: true },
    ])
    expect(t.msgs()).toEqual([
      ['信息', '已提交手动安装请求「Velora-192-168-1-20-9100」，正在准备驱动和端口…'],
      ['成功', '手动安装完成：Velora-192-168-1-20-9100'],
    ])
    expect(t.toasts).toEqual([['已安装「Velora-192-168-1-20-9100」', 'ok']])
    expect(t.c.ui.manual.open).toBe(false)
    expect(t.asked('/api/install/installed')).toBe(2)
    // Installing saves the address at once.
    expect(t.sent('/api/install/prefs')).toEqual([{ ip: A, port: '34090' }])
  })

  it.each([
    ['refused without text', { ok: false }, '手动安装Velora打印机失败'],
    ['not answered', DOWN, '手动安装Velora打印机失败：无法连接本地服务'],
  ])('a manual installation %s', async (_what, answer, text) => {
    const t = await manual([], { '/api/install/start': answer })
    Object.assign(t.c.ui.manual.drv, { mode: 'installed', driver: 'HP LaserJet 1020' })
    await t.c.startManual()
    expect(t.toasts).toEqual([[text, 'err']])
    expect(t.c.ui.manual.open).toBe(true)
  })
})

describe('the follower and the header', () => {
  it('the node\'s lines during an operation join the console and the log', async () => {
    let answer!: (v: unknown) => void
    const t = await loaded({ '/api/install/fetch': () => new Promise((r) => (answer = r)) })
    t.c.ui.ip = '192.168.1.20'
    const run = t.c.fetchList()
    await vi.advanceTimersByTimeAsync(0)
    t.emit([{ time: '2026-12-20 10:00:00', level: '信息', message: '开始获取服务端列表：192.168.1.20:34090' }])
    answer({ ok: true, node: { name: 'A' }, available: [], installed: [] })
    await run
    expect(t.msgs()).toEqual([
      ['信息', '正在连接服务端 192.168.1.20:34090…'],
      ['信息', '开始获取服务端列表：192.168.1.20:34090'],
      ['成功', '已连接「A」：可安装 0 台'],
    ])
    await t.c.dispose()
    expect(t.sent('/api/install/log/append').flatMap((b) => b.lines.map((l: { msg: string }) => l.msg))).toEqual(t.c.ui.lines.map((l) => l.msg))
  })

  it("a line of the node's that an earlier operation's follower showed is not shown twice", async () => {
    const t = await loaded({ '/api/install/fetch': { ok: false, error: 'x' } })
    t.c.ui.ip = '192.168.1.20'
    const row = { time: '2026-12-20 10:00:00', level: '警告', message: '获取列表失败：x' }
    let runs = 0
    t.table['/api/install/fetch'] = () => {
      // Each operation's follower finds the same row of that second.
      t.emit([row])
      runs++
      return { ok: false, error: 'x' }
    }
    await t.c.fetchList()
    await t.c.fetchList()
    expect(runs).toBe(2)
    expect(t.msgs().filter(([, m]) => m === '获取列表失败：x')).toHaveLength(1)
  })

  it.each([
    ['opened', { ok: true }, ['已打开安装日志目录', 'ok']],
    ['refused', { ok: false, error: 'xdg-open 失败' }, ['xdg-open 失败', 'err']],
    ['refused without text', { ok: false }, ['打开安装日志目录失败', 'err']],
    ['not answered', DOWN, ['打开安装日志目录失败：无法连接本地服务', 'err']],
  ])('the log folder %s', async (_what, answer, toast) => {
    const t = await loaded({ '/api/install/log/open-folder': answer })
    await t.c.openLogFolder()
    expect(t.sent('/api/install/log/open-folder', 'POST').length).toBeGreaterThan(0)
    expect(t.toasts).toEqual([toast])
  })

  it('"运行日志" shows and hides the console', async () => {
    const t = await loaded()
    t.c.toggleConsole()
    expect(t.c.ui.consoleOpen).toBe(true)
    t.c.toggleConsole()
    expect(t.c.ui.consoleOpen).toBe(false)
  })
})
