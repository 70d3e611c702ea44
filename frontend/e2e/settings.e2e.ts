// The settings and self-check pages against a real node. The tests of this
// file run in order and build on each other's state: the values saved first
// are the ones the later tests expect to stay, and the queued job seeded into
// the data folder is what blocks leaving queue mode until it is cancelled.
import { mkdir, mkdtemp, rm, writeFile } from 'node:fs/promises'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import type { Page } from 'playwright-core'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { cleanShot, eventually, nodePath, openPage, openUI, screenshot, startNode, type Node, type UI } from './fixture'

const PRINTER = '财务室 HP LaserJet'
// A connection to another PC's share: shared only while that is allowed.
const NETWORKED = '前台 Brother 标签机'
const QUEUED_ID = '1220-090000-0001'
const QUEUED_FILE = '2026-12-20_09-00-00_000_001.raw'

let node: Node
let ui: UI
let dataDir: string

/**
 * A data folder whose index holds one queued job with its file: a restored
 * queued job waits for the worker's next wake-up, so it stays queued (the
 * queue is "active") until something wakes the worker.
 */
async function seedDataDir(): Promise<string> {
  const dir = await mkdtemp(join(tmpdir(), 'velora-e2e-data-'))
  const pending = join(dir, 'jobs', 'pending', '192_168_10_21')
  await mkdir(pending, { recursive: true })
  const file = join(pending, QUEUED_FILE)
  await writeFile(file, '\x1bEqueued page\f\x1bE')
  const job = {
    id: QUEUED_ID,
    source: 'raw',
    clientIp: '192.168.10.21',
    printer: PRINTER,
    origName: 'RAW@192.168.10.21',
    kind: 'raw',
    copies: 1,
    status: 'queued',
    file: QUEUED_FILE,
    filePath: nodePath(file),
    createdAt: new Date().toISOString(),
  }
  await writeFile(join(dir, 'index.json'), JSON.stringify([job], null, 2))
  return dir
}

beforeAll(async () => {
  dataDir = await seedDataDir()
  node = await startNode({
    sim: {
      defaultPrinter: PRINTER,
      printers: [
        { name: PRINTER, driver: 'HP Universal Printing PCL 6', port: 'USB001' },
        { name: NETWORKED, driver: 'Brother QL-820NWB', port: '\\\\PC-FRONT\\Brother' },
      ],
    },
    config: { dataDir: nodePath(dataDir) },
  })
  // The start-up scan adds the printers to config.json in the background;
  // have it done before the tests compare config.json before and after.
  expect(await node.api('/api/printers/scan', {})).toMatchObject({ ok: true })
  await eventually(() => node.readConfig(), (c) => (c.printers as unknown[] | undefined)?.length === 2, 'printers in config.json')
  ui = await openUI(node)
})

afterAll(async () => {
  await ui?.close()
  await node?.stop()
  if (dataDir && process.env.VELORA_E2E_KEEP === undefined) await rm(dataDir, { recursive: true, force: true })
})

/**
 * Every toast the page shows from now on, in order: a MutationObserver keeps
 * their texts, so a step waits for its own toast even while an older one
 * with the same text is still fading out.
 */
async function watchToasts(page: Page): Promise<void> {
  await page.evaluate(() => {
    const w = window as unknown as { __toasts?: string[] }
    if (w.__toasts) return
    const seen: string[] = (w.__toasts = [])
    new MutationObserver((changes) => {
      for (const c of changes)
        for (const n of Array.from(c.addedNodes))
          if (n instanceof HTMLElement && n.classList.contains('toast')) seen.push(n.querySelector('.text')?.textContent ?? '')
    }).observe(document.body, { childList: true, subtree: true })
  })
}

const toastsSoFar = (page: Page) => page.evaluate(() => [...((window as unknown as { __toasts?: string[] }).__toasts ?? [])])

/** Runs the step and waits until it has caused a toast with this text. */
async function expectToast(page: Page, text: string, step: () => Promise<unknown>): Promise<void> {
  const before = (await toastsSoFar(page)).length
  await step()
  await eventually(() => toastsSoFar(page).then((t) => t.slice(before)), (t) => t.includes(text), `toast "${text}"`)
}

/** The control of the settings row with this label. */
const field = (page: Page, label: string) =>
  page.locator('.srow', { has: page.getByText(label, { exact: true }) }).locator('input')

type Config = Record<string, unknown>

describe('settings page', () => {
  let saved: Config

  it('saves edited fields automatically and keeps everything else', async () => {
    const { page } = ui
    await watchToasts(page)
    await openPage(page, '设置')
    await expect.poll(() => field(page, '共享主机名称').inputValue()).toBe('e2e-node')
    await screenshot(page, 'settings')
    const before = await node.readConfig()

    await expectToast(page, '已自动保存', async () => {
      await field(page, '共享主机名称').fill('财务室共享主机')
      await field(page, '位置（可选）').fill('  三楼 财务科 ')
      await field(page, '状态轮询间隔').fill('3')
      await field(page, '日志保留天数').fill('14')
      await field(page, '白名单条数上限').fill('20')
    })
    await screenshot(page, 'settings-saved')

    saved = await eventually(() => node.readConfig(), (c) => c.pollInterval === 3, 'config.json saved')
    expect(saved).toEqual({
      ...before,
      nodeName: '财务室共享主机',
      location: '三楼 财务科',
      pollInterval: 3,
      logKeepDays: 14,
      maxWhitelist: 20,
    })
    // One save for the burst of edits.
    expect(ui.requests.filter((r) => r === 'POST /api/settings').length).toBe(1)
    // The form shows what the node stored (the trimmed location).
    await expect.poll(() => field(page, '位置（可选）').inputValue()).toBe('三楼 财务科')
    await page.getByText('快捷操作', { exact: true }).scrollIntoViewIfNeeded()
    await cleanShot(page, 'settings-advanced')
    expect(ui.errors).toEqual([])
  })

  it('values out of the node\'s range are named at their field and never sent', async () => {
    const { page } = ui
    const posts = () => ui.requests.filter((r) => r === 'POST /api/settings').length
    const sent = posts()
    const cases: [label: string, key: string, typed: string, note: string][] = [
      ['状态轮询间隔', 'pollInterval', '0', '请输入 1–3600 之间的整数'],
      ['API 端口', 'httpPort', 'abc', '请输入 1–65535 之间的整数'],
      ['白名单条数上限', 'maxWhitelist', '101', '请输入 1–100 之间的整数'],
    ]
    for (const [label, key, typed, note] of cases) {
      await field(page, label).fill(typed)
      await page.locator(`[data-note="${key}"]`).getByText(note, { exact: true }).waitFor()
    }
    await page.waitForTimeout(2500)
    expect(posts()).toBe(sent)
    expect(await node.readConfig()).toEqual(saved)
    // Typed back to what the node holds: nothing to save, the notes go.
    await field(page, '状态轮询间隔').fill('3')
    await field(page, 'API 端口').fill(String(node.port))
    await field(page, '白名单条数上限').fill('20')
    await expect.poll(() => page.locator('[data-note]').count()).toBe(0)
    await page.waitForTimeout(2000)
    expect(posts()).toBe(sent)
    expect(ui.errors).toEqual([])
  })

  it('queue mode: switching it on shows on the jobs page; leaving it waits for the queue', async () => {
    const { page } = ui
    await openPage(page, '作业队列')
    const note = page.getByText('当前为直通模式（默认）：服务端不保存作业历史，不能重打；缺纸、脱机等打印机异常提示能力也会减弱。切回“使用服务端打印队列”后恢复历史与重试。', { exact: true })
    await note.waitFor()
    const card = page.locator('article').filter({ hasText: QUEUED_ID })
    await card.getByText('排队', { exact: true }).waitFor()

    await openPage(page, '设置')
    const queue = field(page, '使用服务端打印队列（可选）')
    expect(await field(page, '失败作业数据保留').isDisabled()).toBe(true)
    await expectToast(page, '已自动保存', () => queue.check())
    await eventually(() => node.readConfig(), (c) => c.usePrintQueue === true, 'usePrintQueue on in config.json')
    expect(await field(page, '失败作业数据保留').isEnabled()).toBe(true)
    saved = { ...saved, usePrintQueue: true }
    expect(await node.readConfig()).toEqual(saved)

    await openPage(page, '作业队列')
    await card.getByText('排队', { exact: true }).waitFor()
    await expect.poll(() => note.count()).toBe(0)

    // The queued job keeps the node in queue mode: its refusal is shown and
    // the switch goes back on.
    await openPage(page, '设置')
    await expectToast(page, '当前有排队中或打印中的作业，请等待队列清空后再切换到直通模式', () => queue.uncheck())
    await expect.poll(() => queue.isChecked()).toBe(true)
    expect(await node.readConfig()).toEqual(saved)
    await screenshot(page, 'settings-error')

    // Cancel the job on the jobs page; then the switch goes through.
    await openPage(page, '作业队列')
    await expectToast(page, '作业已取消', () => card.getByRole('button', { name: '取消', exact: true }).click())
    await card.getByText('已取消', { exact: true }).waitFor()
    const jobs = (await node.api<{ jobs: { id: string; status: string }[] }>('/api/jobs')).jobs
    expect(jobs).toEqual([expect.objectContaining({ id: QUEUED_ID, status: 'canceled' })])

    await openPage(page, '设置')
    await expectToast(page, '已自动保存', () => queue.uncheck())
    await eventually(() => node.readConfig(), (c) => c.usePrintQueue === false, 'usePrintQueue off in config.json')
    saved = { ...saved, usePrintQueue: false }
    expect(await node.readConfig()).toEqual(saved)
    await openPage(page, '作业队列')
    await note.waitFor()
    expect(ui.errors).toEqual([])
  })

  it('forbidding shared network printers unshares them with a warning', async () => {
    const { page } = ui
    await openPage(page, '设置')
    const allow = field(page, '允许共享网络打印机')
    await expectToast(page, '已自动保存', () => allow.check())
    await eventually(() => node.readConfig(), (c) => c.allowShareNetworked === true, 'allowShareNetworked on')
    expect(await node.api('/api/printers/toggle', { localName: NETWORKED, enabled: true })).toMatchObject({ ok: true })

    await expectToast(page, '已关闭「允许共享网络打印机」，1 台网络共享打印机已自动停止共享', () => allow.uncheck())
    const config = await eventually(() => node.readConfig(), (c) => c.allowShareNetworked === false, 'allowShareNetworked off')
    const printers = config.printers as { localName: string; enabled: boolean }[]
    expect(printers.find((p) => p.localName === NETWORKED)?.enabled).toBe(false)
    expect(ui.errors).toEqual([])
  })
})

describe('self-check page', () => {
  interface DebugInfo {
    version: string
    os: string
    arch: string
    baseDir: string
    configPath: string
    logDir: string
    api: number
    ip: string
    ports: number[]
    checks: { name: string; level: string; detail: string }[]
  }
  const badge: Record<string, string> = { ok: '正常', warn: '注意', error: '异常', info: '信息' }
  // The free space of the disk may move between two probes.
  const DISK = '软件所在磁盘'

  it('shows the node\'s self-check rows, re-runs it and copies it', async () => {
    const { page, context } = ui
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: node.url.replace(/\/$/, '') })
    await openPage(page, '调试自检')
    const info = await node.api<DebugInfo>('/api/debug/info')
    expect(info.checks.length).toBe(8)

    const rows = page.locator('.check')
    await expect.poll(() => rows.count()).toBe(info.checks.length)
    for (const [i, c] of info.checks.entries()) {
      const row = rows.nth(i)
      expect(await row.locator('.check-name').textContent()).toBe(c.name)
      if (c.name !== DISK) expect(await row.locator('.check-detail').textContent()).toBe(c.detail)
      expect(await row.locator('.badge').textContent()).toBe(badge[c.level])
    }
    const chips = await page.locator('.chip').allTextContents()
    expect(chips).toEqual([
      info.version,
      `${info.os} / ${info.arch}`,
      `本机 IP ${info.ip}`,
      `API ${node.port}`,
      'RAW ' + (info.ports.length ? info.ports.join(', ') : '无'),
    ])
    for (const [label, value] of [['程序目录', info.baseDir], ['配置文件', info.configPath], ['日志目录', info.logDir]] as const) {
      await page.getByText(label, { exact: true }).waitFor()
      await page.getByText(value, { exact: true }).waitFor()
    }
    expect(info.configPath).toBe(node.nodeFile('config.json'))
    // The state line of each power setting follows its check.
    const sleep = info.checks.find((c) => c.name === '自动睡眠/休眠')
    const nic = info.checks.find((c) => c.name === '网卡电源管理')
    const sleepText = !sleep ? '未知' : sleep.level === 'ok' ? '已关闭' : '未关闭'
    const nicText = !nic ? '未知' : nic.level === 'ok' ? '已关闭' : nic.level === 'info' ? '无需处理' : '未关闭'
    await page.getByText(`自动睡眠/休眠：${sleepText}`, { exact: true }).waitFor()
    await page.getByText(`网卡电源管理：${nicText}`, { exact: true }).waitFor()
    // A tool is offered only while its setting is not switched off yet.
    const sleepBtn = page.getByRole('button', { name: '一键关闭自动睡眠/休眠' })
    const nicBtn = page.getByRole('button', { name: '一键关闭网卡省电' })
    expect(await sleepBtn.isEnabled()).toBe(sleep?.level !== 'ok')
    expect(await sleepBtn.getAttribute('title')).toBe(sleep?.level === 'ok' ? '当前已关闭，无需重复操作' : '关闭当前电源计划的自动睡眠/休眠')
    expect(await nicBtn.isEnabled()).toBe(nic?.level !== 'ok')
    expect(await nicBtn.getAttribute('title')).toBe(nic?.level === 'ok' ? '当前已关闭，无需重复操作' : '关闭物理网卡“允许计算机关闭此设备以节约电源”')
    await cleanShot(page, 'debug-result')

    const runs = () => ui.requests.filter((r) => r === 'GET /api/debug/info').length
    const before = runs()
    await page.getByRole('button', { name: '重新检测' }).click()
    await expect.poll(runs).toBe(before + 1)
    await expect.poll(() => rows.count()).toBe(info.checks.length)

    await expectToast(page, '自检信息已复制', () => page.getByRole('button', { name: '复制自检信息' }).click())
    const copied = await page.evaluate(() => navigator.clipboard.readText())
    const lines = copied.split('\n')
    expect(lines.slice(0, 5)).toEqual([
      `Velora服务端 ${info.version}`,
      `系统: ${info.os} / ${info.arch}`,
      `本机 IP: ${info.ip}  API: ${node.port}`,
      `程序目录: ${info.baseDir}`,
      '',
    ])
    expect(lines.slice(5).map((l) => l.replace(/: .*$/, ''))).toEqual(info.checks.map((c) => `[${c.level.toUpperCase()}] ${c.name}`))

    // The manual guide opens and closes.
    await page.getByRole('button', { name: '手动设置说明' }).click()
    await page.getByText('关闭网卡电源管理', { exact: true }).waitFor()
    await screenshot(page, 'debug-guide')
    await page.getByRole('button', { name: '关闭', exact: true }).click()
    await expect.poll(() => page.getByText('关闭网卡电源管理', { exact: true }).count()).toBe(0)
    expect(ui.errors).toEqual([])
  })
})
