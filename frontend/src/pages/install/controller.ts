// Behaviour of the install page, apart from its markup.
// State: the server address and API port of the connection card, the list
// fetched from the other node (each row remembers the address it came
// from), the printers installed from other nodes, the installed drivers,
// the console and its queue of lines for the session log file, the busy
// flags and the four dialogs. Changed only by the actions below, by the
// answers they wait for and by the timers of the preference save and the
// log batches; dispose() (page left) stops the follower, saves a pending
// preference change and sends every queued line. Single threaded page: no
// lock. One operation (fetch, install, test page, delete, edit) at a time.
import { computed, reactive, shallowRef, watch } from 'vue'
import { failureText, refusal } from '../../api/client'
import type { DriverMode, InstalledPrinter, InstallApi, LogLine, RemotePrinter, StartAnswer, StartBody } from '../../api/install'
import type { Status } from '../../api/status'
import { followModuleLog, localStamp, type ConsoleLine, type LogFollower } from '../../lib/logFollower'
import type { ConfirmOptions } from '../../stores/confirm'
import type { ToastKind } from '../../stores/toasts'
import {
  DEFAULT_API_PORT,
  DEFAULT_PREFIX,
  DEFAULT_RAW_PORT,
  FORBIDDEN_NAME,
  NAME_MISSING,
  SELF_REFUSED,
  freePort,
  hasForbidden,
  isSelf,
  joinName,
  manualDefaultName,
  portUser,
  stripPrefix,
  validIP,
  validPort,
} from './names'

export const MODULE = '安装打印机'
export const CONSOLE_MAX = 300
export const LOG_BATCH = 200
export const LOG_DELAY_MS = 600
export const PREFS_DELAY_MS = 300
export const INITIAL_IP = '192.168..'
export const BUSY = '当前有操作正在进行，请稍候'
const UNREACHABLE_SUFFIX = '：无法连接本地服务'

/** One console line; the same goes to the session log file. */
export interface ConsoleRow {
  id: number
  time: string
  level: string
  msg: string
}

/** A row of the fetched list, with the node it came from. */
export interface AvailableRow extends RemotePrinter {
  nodeIP: string
  nodeName: string
}

/** The driver choice of the install and the manual dialog. */
export interface DriverForm {
  mode: DriverMode
  driver: string
  dir: string
  models: string[]
  model: string
  browsing: boolean
  /** Numbers the model listings, so an old answer cannot replace a newer one. */
  seq: number
}

export type RowAction = 'edit' | 'test' | 'delete'

export interface InstallDeps {
  api: InstallApi
  state: { status: Status | null }
  toast: (message: string, kind?: ToastKind) => void
  confirm: (message: string, options?: ConfirmOptions) => Promise<boolean>
  follow?: (module: string, onLines: (fresh: ConsoleLine[]) => void) => LogFollower
  now?: () => Date
}

const errText = (e: unknown, fallback: string) => (e instanceof Error && e.message ? e.message : fallback)

function driverForm(mode: DriverMode = 'folder', driver = ''): DriverForm {
  return { mode, driver, dir: '', models: [], model: '', browsing: false, seq: 0 }
}

/** Whether the form names a driver the node can install with. */
export function driverReady(d: DriverForm): boolean {
  return d.mode === 'installed' ? d.driver !== '' : d.dir.trim() !== '' && d.model !== ''
}

function driverFields(d: DriverForm): Pick<StartBody, 'driverMode' | 'driver' | 'driverDir' | 'driverModel'> {
  return d.mode === 'installed'
    ? { driverMode: 'installed', driver: d.driver, driverDir: '', driverModel: '' }
    : { driverMode: 'folder', driver: '', driverDir: d.dir.trim(), driverModel: d.model }
}

export function createInstallController(deps: InstallDeps) {
  const api = deps.api
  const now = deps.now ?? (() => new Date())
  const follow = deps.follow ?? ((m: string, on: (fresh: ConsoleLine[]) => void) => followModuleLog(m, undefined, on))
  const toast = deps.toast
  const warn = (m: string) => toast(m, 'warn')

  const ui = reactive({
    ip: INITIAL_IP,
    apiPort: DEFAULT_API_PORT,
    connected: false,
    /** The node of the list shown and the address it was fetched from. */
    node: '',
    connectedTo: '',
    available: [] as AvailableRow[],
    installed: [] as InstalledPrinter[],
    /** The installed list has been read at least once. */
    installedKnown: false,
    /** Why the installed list could not be read, until it can. */
    installedError: '',
    drivers: [] as string[],
    lines: [] as ConsoleRow[],
    consoleOpen: false,
    fetching: false,
    installing: false,
    rowBusy: null as { id: string; kind: RowAction } | null,
    openingFolder: false,
    install: { open: false, row: null as AvailableRow | null, prefix: DEFAULT_PREFIX, name: '', drv: driverForm(), from: null as number | null },
    manual: { open: false, port: String(DEFAULT_RAW_PORT), prefix: DEFAULT_PREFIX, name: '', drv: driverForm(), from: null as number | null },
    edit: { open: false, row: null as InstalledPrinter | null, ip: '', port: '' },
  })
  // Kept out of the reactive tree so its refs stay refs for the console.
  const follower = shallowRef<LogFollower | null>(null)
  const busy = computed(() => ui.fetching || ui.installing || ui.rowBusy !== null)
  const nodeIP = () => deps.state.status?.node?.ip
  let disposed = false

  // ---- console and session log ----
  let nextId = 1
  const queue: LogLine[] = []
  let logFile: string | null = null
  /** No session log: its start failed, so nothing is queued for it. */
  let logDead = false
  let logStarted: Promise<void> = Promise.resolve()
  let sendTimer: ReturnType<typeof setTimeout> | null = null
  let sending: Promise<void> | null = null
  let flushing: Promise<void> | null = null

  function addLines(rows: LogLine[]): void {
    for (const r of rows) {
      ui.lines.push({ id: nextId++, ...r })
      if (!logDead) queue.push({ ...r })
    }
    if (ui.lines.length > CONSOLE_MAX) ui.lines.splice(0, ui.lines.length - CONSOLE_MAX)
    scheduleSend()
  }

  function say(level: '信息' | '成功' | '错误', msg: string): void {
    addLines([{ time: localStamp(now()), level, msg }])
  }

  async function sendOne(): Promise<void> {
    if (logFile === null || queue.length === 0) return
    const batch = queue.splice(0, LOG_BATCH)
    // A batch the node does not take is not sent again: the page never
    // retries by itself, and the console still shows the lines.
    sending = api.logAppend(logFile, batch).then(
      () => {},
      () => {},
    )
    await sending
    sending = null
  }

  function scheduleSend(): void {
    if (disposed) {
      void flushAll()
      return
    }
    if (logFile === null || sendTimer !== null || sending !== null || queue.length === 0) return
    sendTimer = setTimeout(() => {
      sendTimer = null
      void sendOne().then(scheduleSend)
    }, LOG_DELAY_MS)
  }

  /** Sends everything queued now, one request of at most LOG_BATCH lines after the other. */
  function flushAll(): Promise<void> {
    if (flushing) return flushing
    flushing = (async () => {
      await logStarted
      if (sending) await sending
      while (logFile !== null && queue.length > 0) await sendOne()
    })().finally(() => {
      flushing = null
      if (logFile !== null && queue.length > 0) void flushAll()
    })
    return flushing
  }

  async function startLog(): Promise<void> {
    try {
      const answer = await api.logStart()
      if (answer.ok && typeof answer.file === 'string' && answer.file !== '') {
        logFile = answer.file
        scheduleSend()
        return
      }
    } catch {
      // without a session log the console still works
    }
    logDead = true
    queue.length = 0
  }

  // ---- preferences ----
  let prefsLoaded = false
  let prefsTimer: ReturnType<typeof setTimeout> | null = null

  function savePrefsNow(): void {
    if (prefsTimer !== null) clearTimeout(prefsTimer)
    prefsTimer = null
    const ip = ui.ip.trim()
    const port = ui.apiPort.trim()
    if (!validIP(ip) || !validPort(port)) return
    void api.savePrefs(ip, port).catch(() => {})
  }

  // Synchronous, so the fields set from the loaded preferences do not count as a change.
  const stopPrefsWatch = watch(
    () => [ui.ip, ui.apiPort],
    () => {
      if (!prefsLoaded || disposed) return
      if (prefsTimer !== null) clearTimeout(prefsTimer)
      prefsTimer = null
      if (validIP(ui.ip.trim()) && validPort(ui.apiPort.trim())) prefsTimer = setTimeout(savePrefsNow, PREFS_DELAY_MS)
    },
    { flush: 'sync' },
  )

  async function loadPrefs(): Promise<void> {
    try {
      const answer = await api.prefs()
      if (answer.ok !== false) {
        const ip = typeof answer.ip === 'string' ? answer.ip.trim() : ''
        const port = typeof answer.port === 'string' ? answer.port.trim() : ''
        // What the user typed meanwhile stays.
        if (validIP(ip) && ui.ip === INITIAL_IP) ui.ip = ip
        if (validPort(port) && ui.apiPort === DEFAULT_API_PORT) ui.apiPort = port
      }
    } catch {
      // the fields keep their defaults
    } finally {
      prefsLoaded = true
    }
  }

  // ---- lists ----
  function setInstalled(list: InstalledPrinter[] | null | undefined): void {
    ui.installed = (list ?? []).map((p) => ({ ...p, id: p.id || p.name }))
    ui.installedKnown = true
    ui.installedError = ''
  }

  let installedLoading: Promise<void> | null = null
  function loadInstalled(): Promise<void> {
    const mine = (async () => {
      try {
        const answer = await api.installed()
        if (answer.ok) {
          setInstalled(answer.installed)
          return
        }
        ui.installedError = refusal(answer, '读取已安装Velora打印机失败')
      } catch (e) {
        ui.installedError = failureText(e, '读取已安装Velora打印机失败' + UNREACHABLE_SUFFIX)
      }
      toast(ui.installedError, 'err')
    })().finally(() => {
      if (installedLoading === mine) installedLoading = null
    })
    installedLoading = mine
    return mine
  }

  async function loadDrivers(): Promise<void> {
    try {
      const answer = await api.drivers()
      if (answer.ok !== false && Array.isArray(answer.drivers)) ui.drivers = answer.drivers
    } catch {
      // the driver choice just offers none
    }
  }

  /** What showing the page loads, all at once. */
  async function load(): Promise<void> {
    logStarted = startLog()
    await Promise.all([loadPrefs(), loadInstalled(), loadDrivers(), logStarted])
  }

  /** The node is back after being lost. */
  async function reload(): Promise<void> {
    await Promise.all([loadInstalled(), loadDrivers()])
  }

  // ---- operations ----
  // Keys of the node's lines the console has shown. A follower starts at
  // the second its operation starts, so the one of the next operation
  // would show again the lines the last one wrote within that second.
  const followedKeys = new Set<string>()

  function followed(fresh: ConsoleLine[]): void {
    const rows: LogLine[] = []
    for (const l of fresh) {
      const key = `${l.time}|${l.level}|${l.message}`
      if (followedKeys.has(key)) continue
      followedKeys.add(key)
      rows.push({ time: l.time, level: l.level, msg: l.message })
    }
    if (rows.length > 0) addLines(rows)
  }

  /** Runs one operation with the console open and the node's own lines followed into it. */
  async function operation(run: () => Promise<void>): Promise<void> {
    ui.consoleOpen = true
    const mine = follow(MODULE, followed)
    follower.value = mine
    try {
      await run()
    } finally {
      await mine.stop()
    }
  }

  function toastInstalled(name: string, warning: string | undefined): void {
    if (warning && warning.trim() !== '') warn(`安装完成：${name}（${warning}）`)
    else toast(`已安装「${name}」`, 'ok')
  }

  async function fetchList(): Promise<void> {
    if (busy.value) return
    const ip = ui.ip.trim()
    const port = ui.apiPort.trim()
    if (!validIP(ip)) return warn('服务端 IP 未填写或格式不正确（示例：192.168.1.100）')
    if (!validPort(port)) return warn('API 端口未填写或格式不正确')
    if (isSelf(ip, nodeIP())) return warn(SELF_REFUSED)
    savePrefsNow()
    ui.fetching = true
    try {
      await operation(async () => {
        say('信息', `正在连接服务端 ${ip}:${port}…`)
        try {
          const answer = await api.fetch(ip, port)
          if (!answer.ok) {
            const text = refusal(answer, '获取打印机列表失败')
            say('错误', text)
            toast(text, 'err')
            return
          }
          const node = (answer.node?.name ?? '').trim() || ip
          ui.available = (answer.available ?? []).map((r) => ({ ...r, id: r.id || `${r.name}|${r.port}`, nodeIP: ip, nodeName: node }))
          if (Array.isArray(answer.installed)) setInstalled(answer.installed)
          Object.assign(ui, { connected: true, node, connectedTo: `${ip}:${port}` })
          const n = ui.available.length
          say('成功', `已连接「${node}」：可安装 ${n} 台`)
          toast(`已连接「${node}」，可安装 ${n} 台`, 'ok')
        } catch (e) {
          const text = errText(e, '获取打印机列表失败')
          say('错误', text)
          toast(text, 'err')
        }
      })
    } finally {
      ui.fetching = false
    }
  }

  // ---- driver choice ----
  function resetDriver(d: DriverForm, mode: DriverMode, driver = ''): void {
    Object.assign(d, driverForm(mode, driver), { seq: d.seq + 1 })
  }

  /** Lists the models of the form's folder; `keep` keeps the chosen model when it is still offered. */
  async function listModels(d: DriverForm, keep = false): Promise<void> {
    const dir = d.dir.trim()
    const seq = ++d.seq
    if (dir === '') {
      Object.assign(d, { models: [], model: '' })
      return
    }
    try {
      const answer = await api.models(dir)
      if (seq !== d.seq) return
      if (!answer.ok) {
        Object.assign(d, { models: [], model: '' })
        toast(refusal(answer, '解析驱动目录失败'), 'err')
        return
      }
      const models = answer.models ?? []
      d.models = models
      if (answer.infCount === 0) {
        d.model = ''
        warn('驱动目录中未找到 .inf 文件')
        return
      }
      if (keep && d.model !== '' && models.includes(d.model)) return
      if (models.length === 1) {
        d.model = models[0]!
      } else if (models.length > 1) {
        d.model = ''
        warn('驱动包包含多个型号，请选择要安装的型号')
      } else {
        d.model = ''
        warn('未从驱动目录中解析到打印驱动型号')
      }
    } catch (e) {
      if (seq !== d.seq) return
      Object.assign(d, { models: [], model: '' })
      toast(failureText(e, '解析驱动目录失败' + UNREACHABLE_SUFFIX), 'err')
    }
  }

  /** The folder dialog runs on the node's desktop; one at a time. */
  async function browseDriverFolder(d: DriverForm): Promise<void> {
    if (d.browsing) return
    d.browsing = true
    try {
      const answer = await api.browseFolder()
      if (!answer.ok) {
        toast(refusal(answer, '无法选择驱动目录'), 'err')
        return
      }
      const path = (answer.path ?? '').trim()
      if (path === '') return
      d.dir = path
      await listModels(d)
    } catch (e) {
      toast(failureText(e, '无法选择驱动目录' + UNREACHABLE_SUFFIX), 'err')
    } finally {
      d.browsing = false
    }
  }

  /** The folder field was edited by hand (and left). */
  function folderEdited(d: DriverForm): Promise<void> {
    return listModels(d, true)
  }

  // ---- install from the list ----
  const installPreview = computed(() => {
    const d = ui.install
    if (!d.row) return ''
    return joinName(d.prefix, d.name.trim() || stripPrefix(d.row.name))
  })

  function openInstall(row: AvailableRow): void {
    if (busy.value) return warn(BUSY)
    const matched = row.status === 'driver-exists'
    Object.assign(ui.install, { open: true, row, prefix: DEFAULT_PREFIX, name: stripPrefix(row.name), from: null })
    resetDriver(ui.install.drv, matched ? 'installed' : 'folder', matched ? (row.driver ?? '') : '')
  }

  function closeInstall(): void {
    if (!ui.installing) ui.install.open = false
  }

  async function send(body: StartBody, texts: { done: string; refused: string }, dialog: { open: boolean }, after: (final: string) => void): Promise<void> {
    let answer: StartAnswer
    try {
      answer = await api.start(body)
    } catch (e) {
      const text = failureText(e, texts.refused + UNREACHABLE_SUFFIX)
      say('错误', text)
      toast(text, 'err')
      return
    }
    if (!answer.ok) {
      const text = refusal(answer, texts.refused)
      say('错误', text)
      toast(text, 'err')
      return
    }
    const final = (answer.name ?? '').trim() || body.name
    say('成功', `${texts.done}${final}`)
    dialog.open = false
    after(final)
    toastInstalled(final, answer.warning)
    await Promise.all([loadInstalled(), loadDrivers()])
  }

  async function installFromList(): Promise<void> {
    const d = ui.install
    const row = d.row
    if (!d.open || row === null || busy.value) return
    // The row's own node: the card's address may have been changed since the list came.
    const ip = row.nodeIP
    if (!validIP(ip)) return warn('服务端 IP 格式不正确，请重新填写后再获取列表')
    if (isSelf(ip, nodeIP())) return warn(SELF_REFUSED)
    savePrefsNow()
    const name = installPreview.value
    if (name === '') return warn(NAME_MISSING)
    if (hasForbidden(name)) return warn(FORBIDDEN_NAME)
    if (!driverReady(d.drv)) return
    ui.installing = true
    d.from = nextId
    try {
      await operation(async () => {
        say('信息', `已提交安装请求「${name}」，正在准备驱动和端口…`)
        const body: StartBody = { ip, name, port: row.port || DEFAULT_RAW_PORT, ...driverFields(d.drv), serviceModel: row.model }
        await send(body, { done: '安装完成：', refused: '安装Velora打印机失败' }, d, () => {
          ui.available = ui.available.filter((r) => r.id !== row.id)
        })
      })
    } finally {
      ui.installing = false
    }
  }

  // ---- installed printers ----
  async function rowOperation(p: InstalledPrinter, kind: RowAction, run: () => Promise<void>): Promise<void> {
    ui.rowBusy = { id: p.id, kind }
    try {
      await operation(run)
    } finally {
      ui.rowBusy = null
    }
  }

  async function testPage(p: InstalledPrinter): Promise<void> {
    if (busy.value) return warn(BUSY)
    await rowOperation(p, 'test', async () => {
      say('信息', `已提交测试页请求：「${p.name}」`)
      try {
        const answer = await api.test(p.name)
        if (answer.ok) {
          say('成功', `测试页已发送：「${p.name}」`)
          toast(`测试页已发送到「${p.name}」`, 'ok')
        } else {
          const text = refusal(answer, '发送测试页失败')
          say('错误', text)
          toast(text, 'err')
        }
      } catch (e) {
        const text = failureText(e, '发送测试页失败' + UNREACHABLE_SUFFIX)
        say('错误', text)
        toast(text, 'err')
      }
    })
  }

  async function deletePrinter(p: InstalledPrinter): Promise<void> {
    if (busy.value) return warn(BUSY)
    const yes = await deps.confirm(`确定删除「${p.name}」吗？\n\n仅删除本机添加的Velora打印机连接，不会卸载打印机驱动。`, {
      title: '删除打印机',
      confirmText: '删除',
      tone: 'danger',
    })
    if (!yes || disposed) return
    // Something may have started while the question was open.
    if (busy.value) return warn(BUSY)
    await rowOperation(p, 'delete', async () => {
      say('信息', `已提交删除请求：「${p.name}」`)
      try {
        const answer = await api.remove(p.name)
        if (answer.ok) {
          if (Array.isArray(answer.installed)) setInstalled(answer.installed)
          else await loadInstalled()
          say('成功', `已删除打印机连接：「${p.name}」`)
          toast(`已删除「${p.name}」的打印机连接`, 'ok')
        } else {
          const text = refusal(answer, '删除打印机失败')
          say('错误', text)
          toast(text, 'err')
        }
      } catch (e) {
        const text = failureText(e, '删除打印机失败' + UNREACHABLE_SUFFIX)
        say('错误', text)
        toast(text, 'err')
      }
    })
  }

  function openEdit(p: InstalledPrinter): void {
    if (busy.value) return warn(BUSY)
    Object.assign(ui.edit, { open: true, row: p, ip: p.nodeIP, port: String(p.port || DEFAULT_RAW_PORT) })
  }

  function closeEdit(): void {
    if (ui.rowBusy?.kind !== 'edit') ui.edit.open = false
  }

  async function saveEdit(): Promise<void> {
    const d = ui.edit
    const p = d.row
    if (!d.open || p === null || busy.value) return
    const ip = d.ip.trim()
    const portText = d.port.trim()
    if (!validIP(ip)) return warn('服务端 IP 填写不正确，请检查四段地址')
    if (isSelf(ip, nodeIP())) return warn(SELF_REFUSED)
    if (!validPort(portText)) return warn('RAW 端口必须是 1~65535 的数字')
    const port = Number(portText)
    if (ip === p.nodeIP.trim() && port === (p.port || DEFAULT_RAW_PORT)) {
      toast('IP 和端口未修改', 'ok')
      d.open = false
      return
    }
    await rowOperation(p, 'edit', async () => {
      say('信息', `开始修改连接：「${p.name}」 -> ${ip}:${port}`)
      try {
        const answer = await api.edit(p.name, ip, port)
        if (!answer.ok) {
          const text = refusal(answer, '修改连接失败')
          say('错误', text)
          toast(text, 'err')
          return
        }
        if (Array.isArray(answer.installed)) setInstalled(answer.installed)
        else await loadInstalled()
        const message = (answer.message ?? '').trim()
        say('成功', message || `已修改连接：「${p.name}」 -> ${ip}:${port}`)
        toast(message || `已修改「${p.name}」的连接`, 'ok')
        d.open = false
      } catch (e) {
        const text = failureText(e, '修改连接失败' + UNREACHABLE_SUFFIX)
        say('错误', text)
        toast(text, 'err')
      }
    })
  }

  // ---- manual installation ----
  const manualPreview = computed(() => {
    const m = ui.manual
    return joinName(m.prefix, m.name.trim() || manualDefaultName(ui.ip.trim(), m.port.trim() || DEFAULT_RAW_PORT))
  })

  /** Puts the first free port from 9100 on into the field and says when 9100 is taken. */
  function chooseManualPort(ip: string): void {
    const free = freePort(ui.installed, ip, DEFAULT_RAW_PORT) || DEFAULT_RAW_PORT
    ui.manual.port = String(free)
    const user = validIP(ip) ? portUser(ui.installed, ip, DEFAULT_RAW_PORT) : undefined
    if (user && free !== DEFAULT_RAW_PORT) {
      warn(`端口 ${DEFAULT_RAW_PORT} 已被「${user.name}」使用，已自动选择空闲端口 ${free}；请确认服务端该端口对应的打印机`)
    }
  }

  function openManual(): void {
    if (busy.value) return warn(BUSY)
    const ip = ui.ip.trim()
    if (!validIP(ip)) warn('服务端 IP 未填写或格式不正确，请在弹窗内填写完整 IP')
    else if (isSelf(ip, nodeIP())) warn(SELF_REFUSED)
    Object.assign(ui.manual, { open: true, prefix: DEFAULT_PREFIX, name: '', from: null })
    resetDriver(ui.manual.drv, 'folder')
    if (ui.drivers.length === 0) void loadDrivers()
    chooseManualPort(ip)
    if (!ui.installedKnown) {
      const chosen = ui.manual.port
      void (installedLoading ?? loadInstalled()).then(() => {
        // Again with the list, unless the user has chosen a port meanwhile.
        if (ui.manual.open && ui.manual.port === chosen && ui.installedKnown) chooseManualPort(ui.ip.trim())
      })
    }
  }

  function closeManual(): void {
    if (!ui.installing) ui.manual.open = false
  }

  async function startManual(): Promise<void> {
    const m = ui.manual
    if (!m.open || busy.value) return
    const ip = ui.ip.trim()
    if (!validIP(ip)) return warn('服务端 IP 未填写或格式不正确（示例：192.168.1.100）')
    if (isSelf(ip, nodeIP())) return warn(SELF_REFUSED)
    const portText = m.port.trim() || String(DEFAULT_RAW_PORT)
    if (!validPort(portText)) return warn('RAW 端口必须是 1~65535 的数字')
    const port = Number(portText)
    const name = manualPreview.value
    if (name === '') return warn(NAME_MISSING)
    if (hasForbidden(name)) return warn(FORBIDDEN_NAME)
    const other = ui.installed.find((p) => p.nodeIP.trim() === ip && p.port === port && p.name.toLowerCase() !== name.toLowerCase())
    if (other) {
      const free = freePort(ui.installed, ip, port + 1)
      if (free === 0) return warn(`端口 ${port} 已被「${other.name}」使用，且没有可用的后续端口`)
      m.port = String(free)
      return warn(`端口 ${port} 已被「${other.name}」使用，已自动改为 ${free}；请确认服务端该端口对应的打印机后再安装`)
    }
    if (m.drv.mode === 'folder' && !driverReady(m.drv)) return warn('请选择驱动目录并确认驱动型号')
    if (m.drv.mode === 'installed' && !driverReady(m.drv)) return warn('请选择本机已安装的驱动')
    savePrefsNow()
    ui.installing = true
    m.from = nextId
    try {
      await operation(async () => {
        say('信息', `已提交手动安装请求「${name}」，正在准备驱动和端口…`)
        await send({ ip, name, port, ...driverFields(m.drv), manual: true }, { done: '手动安装完成：', refused: '手动安装Velora打印机失败' }, m, () => {})
      })
    } finally {
      ui.installing = false
    }
  }

  // ---- header ----
  async function openLogFolder(): Promise<void> {
    if (ui.openingFolder) return
    ui.openingFolder = true
    try {
      const answer = await api.openLogFolder()
      if (answer.ok) toast('已打开安装日志目录', 'ok')
      else toast(refusal(answer, '打开安装日志目录失败'), 'err')
    } catch (e) {
      toast(failureText(e, '打开安装日志目录失败' + UNREACHABLE_SUFFIX), 'err')
    } finally {
      ui.openingFolder = false
    }
  }

  function toggleConsole(): void {
    ui.consoleOpen = !ui.consoleOpen
  }

  /** The page is left: stop following, save what is pending, send what is queued. */
  function dispose(): Promise<void> {
    if (disposed) return flushing ?? Promise.resolve()
    stopPrefsWatch()
    if (prefsTimer !== null) savePrefsNow()
    disposed = true
    if (sendTimer !== null) clearTimeout(sendTimer)
    sendTimer = null
    void follower.value?.stop()
    return flushAll()
  }

  return {
    ui,
    follower,
    busy,
    installPreview,
    manualPreview,
    load,
    reload,
    fetchList,
    openInstall,
    closeInstall,
    installFromList,
    browseDriverFolder,
    folderEdited,
    testPage,
    deletePrinter,
    openEdit,
    closeEdit,
    saveEdit,
    openManual,
    closeManual,
    startManual,
    openLogFolder,
    toggleConsole,
    dispose,
  }
}

export type InstallController = ReturnType<typeof createInstallController>
