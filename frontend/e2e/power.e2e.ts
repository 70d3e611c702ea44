// The self-check page's four power tools against a real node on the
// simulated backend, whose sleep settings and adapters come from sim.json:
// switching off automatic sleep and the adapters' power saving, their
// failures in the node's words, and the manual guide's two pages. The
// tests of this file run in order on one node and build on its state.
import { readFile } from 'node:fs/promises'
import type { Locator, Page } from 'playwright-core'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { cleanShot, eventually, openPage, openUI, screenshot, startNode, type Node, type SimJson, type UI } from './fixture'

const SLEEP_ON: SimJson['power'] = {
  sleep: { ac: 1800, dc: 900 },
  hibernate: { ac: 0, dc: 3600 },
  adapters: [{ name: '以太网' }, { name: 'WLAN' }, { name: 'Bluetooth 网络连接', allowTurnOff: false }],
}

let node: Node
let ui: UI

beforeAll(async () => {
  node = await startNode({ sim: { power: SLEEP_ON } })
  ui = await openUI(node)
})

afterAll(async () => {
  await ui?.close()
  await node?.stop()
})

interface Check {
  name: string
  level: string
  detail: string
}

const checkRow = (page: Page, name: string): Locator => page.locator('.check', { has: page.getByText(name, { exact: true }) })
const toolMessage = (page: Page): Locator => page.locator('[data-test="tool-msg"]')
const toast = (page: Page, text: string): Locator => page.getByRole('status').getByText(text, { exact: true })
const sleepButton = (page: Page) => page.getByRole('button', { name: '一键关闭自动睡眠/休眠' })
const nicButton = (page: Page) => page.getByRole('button', { name: '一键关闭网卡省电' })

async function powerChecks(): Promise<Check[]> {
  const info = await node.api<{ checks: Check[] }>('/api/debug/info')
  return info.checks.filter((c) => c.name === '自动睡眠/休眠' || c.name === '网卡电源管理')
}

/** The lines of sim-output/power.jsonl, parsed. */
async function journal(): Promise<Record<string, unknown>[]> {
  const text = await readFile(node.file('sim-output/power.jsonl'), 'utf8').catch(() => '')
  return text.split('\n').filter((l) => l !== '').map((l) => JSON.parse(l) as Record<string, unknown>)
}

async function expectRow(page: Page, name: string, badge: string, detail: string): Promise<void> {
  const row = checkRow(page, name)
  await expect.poll(() => row.locator('.check-detail').textContent()).toBe(detail)
  expect(await row.locator('.badge').textContent()).toBe(badge)
}

describe('power tools', () => {
  it('switch off automatic sleep and the adapters\' power saving', async () => {
    const { page } = ui
    await openPage(page, '调试自检')
    expect(await powerChecks()).toEqual([
      { name: '自动睡眠/休眠', level: 'warn', detail: '睡眠：交流 30 分钟 / 电池 15 分钟；休眠：交流 从不 / 电池 60 分钟；建议关闭，避免服务端休眠' },
      { name: '网卡电源管理', level: 'warn', detail: '2/3 个物理网卡仍允许系统关闭设备以节约电源' },
    ])
    await expectRow(page, '自动睡眠/休眠', '注意', '睡眠：交流 30 分钟 / 电池 15 分钟；休眠：交流 从不 / 电池 60 分钟；建议关闭，避免服务端休眠')
    await expectRow(page, '网卡电源管理', '注意', '2/3 个物理网卡仍允许系统关闭设备以节约电源')
    await page.getByText('自动睡眠/休眠：未关闭', { exact: true }).waitFor()
    await page.getByText('网卡电源管理：未关闭', { exact: true }).waitFor()
    await expect.poll(() => sleepButton(page).isEnabled()).toBe(true)
    expect(await nicButton(page).isEnabled()).toBe(true)
    await cleanShot(page, 'power-before')

    const checksBefore = ui.requests.filter((r) => r === 'GET /api/debug/info').length
    await sleepButton(page).click()
    await toolMessage(page).getByText('已应用：睡眠 从不 / 从不；休眠 从不 / 从不', { exact: true }).waitFor()
    await toast(page, '已关闭自动睡眠/休眠').waitFor()
    await page.getByText('自动睡眠/休眠：已关闭', { exact: true }).waitFor()
    await expectRow(page, '自动睡眠/休眠', '正常', '睡眠：交流 从不 / 电池 从不；休眠：交流 从不 / 电池 从不（已关闭自动睡眠/休眠）')
    expect(ui.requests.filter((r) => r === 'POST /api/system/disable-sleep')).toHaveLength(1)
    expect(ui.requests.filter((r) => r === 'GET /api/debug/info').length).toBeGreaterThan(checksBefore)
    await expect.poll(() => sleepButton(page).isEnabled()).toBe(false)
    expect(await sleepButton(page).getAttribute('title')).toBe('当前已关闭，无需重复操作')
    expect(await journal()).toEqual([
      { timeout: 'sleep', source: 'ac', seconds: 0 },
      { timeout: 'sleep', source: 'dc', seconds: 0 },
      { timeout: 'hibernate', source: 'ac', seconds: 0 },
      { timeout: 'hibernate', source: 'dc', seconds: 0 },
    ])

    await nicButton(page).click()
    await toolMessage(page).getByText('已关闭 3 个物理网卡的电源管理（部分网卡需重启或重新启用网卡后生效）', { exact: true }).waitFor()
    await toast(page, '已关闭网卡电源管理').waitFor()
    await page.getByText('网卡电源管理：已关闭', { exact: true }).waitFor()
    await expectRow(page, '网卡电源管理', '正常', '3 个物理网卡均已关闭电源管理')
    await expect.poll(() => nicButton(page).isEnabled()).toBe(false)
    expect((await journal()).slice(4)).toEqual([
      { adapter: '以太网', done: true },
      { adapter: 'WLAN', done: true },
      { adapter: 'Bluetooth 网络连接', done: true },
    ])
    // Both changes are in the node's log.
    const logs = await node.api<{ logs: { module: string; msg: string }[] }>('/api/logs')
    const lines = logs.logs.filter((l) => l.module === '系统').map((l) => l.msg)
    expect(lines).toEqual(expect.arrayContaining(['已执行关闭自动睡眠/休眠', '已关闭 3 个物理网卡的电源管理']))
    await cleanShot(page, 'power-after')
    expect(ui.errors).toEqual([])
  })

  it('a change that does not take tells why and opens the manual guide', async () => {
    const { page } = ui
    await node.writeSim({
      power: {
        ...SLEEP_ON,
        fail: ['setSleep'],
        adapters: [{ name: '以太网' }, { name: 'WLAN', fail: true }],
      },
    })
    await page.getByRole('button', { name: '重新检测' }).click()
    await page.getByText('自动睡眠/休眠：未关闭', { exact: true }).waitFor()
    await expect.poll(() => sleepButton(page).isEnabled()).toBe(true)

    const reason = '模拟的电源故障（setSleep）'
    const sleepError = `睡眠超时仍未关闭（交流 30 分钟 / 电池 15 分钟）：standby-timeout-ac：${reason}；standby-timeout-dc：${reason}`
    await sleepButton(page).click()
    await toolMessage(page).getByText(sleepError, { exact: true }).waitFor()
    await toast(page, sleepError).waitFor()
    const guide = page.getByRole('dialog', { name: '手动设置说明' })
    await guide.waitFor()
    await screenshot(page, 'power-sleep-failed')
    await guide.getByRole('button', { name: '关闭', exact: true }).click()
    await guide.waitFor({ state: 'detached' })

    await expect.poll(() => nicButton(page).isEnabled()).toBe(true)
    await nicButton(page).click()
    const nicError = '部分网卡设置失败：已成功 1/2，失败 1 个，可手动设置'
    await toolMessage(page).getByText(nicError, { exact: true }).waitFor()
    await toast(page, nicError).waitFor()
    await guide.waitFor()
    await guide.getByRole('button', { name: '关闭', exact: true }).click()
    await guide.waitFor({ state: 'detached' })
    // The adapter that refused still may be turned off.
    await expectRow(page, '网卡电源管理', '注意', '1/2 个物理网卡仍允许系统关闭设备以节约电源')
    expect(ui.errors).toEqual([])
  })

  it('the manual guide opens the power options and the device manager', async () => {
    const { page } = ui
    const opened = async () => (await journal()).filter((l) => 'open' in l).map((l) => l.open)
    await page.getByRole('button', { name: '手动设置说明' }).click()
    const guide = page.getByRole('dialog', { name: '手动设置说明' })
    await guide.waitFor()
    await guide.getByRole('button', { name: '打开电源选项' }).click()
    await eventually(opened, (o) => o.length === 1, 'the power options opened')
    await guide.getByRole('button', { name: '打开设备管理器' }).click()
    await eventually(opened, (o) => o.length === 2, 'the device manager opened')
    expect(await opened()).toEqual(['powerOptions', 'deviceManager'])
    // Success shows nothing: the system's own page is what the user sees.
    expect(await page.locator('.toast', { hasText: '打开' }).count()).toBe(0)

    await node.writeSim({ power: { ...SLEEP_ON, fail: ['openPowerOptions', 'openDeviceManager'] } })
    await guide.getByRole('button', { name: '打开电源选项' }).click()
    await toast(page, '打开电源选项失败：模拟的电源故障（openPowerOptions）').waitFor()
    await guide.getByRole('button', { name: '打开设备管理器' }).click()
    await toast(page, '打开设备管理器失败：模拟的电源故障（openDeviceManager）').waitFor()
    await cleanShot(page, 'power-guide')
    expect(await opened()).toEqual(['powerOptions', 'deviceManager'])
    expect(ui.errors).toEqual([])
  })
})
