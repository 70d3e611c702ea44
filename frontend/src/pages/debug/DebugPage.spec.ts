import { flushPromises, mount } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { nextTick, reactive } from 'vue'
import type { DebugInfo } from '../../api/tools'

const fake = vi.hoisted(() => ({
  store: null as unknown as {
    state: { status: { spoolerRunning: boolean; printSystem?: string } | null }
    toast: ReturnType<typeof vi.fn>
    refreshStatus: ReturnType<typeof vi.fn>
  },
  getDebugInfo: vi.fn(),
  disableSleep: vi.fn(),
  disableNicPower: vi.fn(),
  startSpooler: vi.fn(),
}))

vi.mock('../../stores/app', () => ({ useStore: () => fake.store }))
vi.mock('../../api/printers', () => ({ startSpooler: () => fake.startSpooler() }))
vi.mock('../../api/tools', () => ({
  getDebugInfo: () => fake.getDebugInfo(),
  disableSleep: () => fake.disableSleep(),
  disableNicPower: () => fake.disableNicPower(),
  openPowerOptions: async () => ({ ok: true }),
  openDeviceManager: async () => ({ ok: true }),
}))

import DebugPage from './DebugPage.vue'

function info(checks: DebugInfo['checks']): DebugInfo {
  return {
    version: '2.0.0', os: 'linux', arch: 'amd64', baseDir: '/opt/v', configPath: '/opt/v/config.json', logDir: '/opt/v/logs',
    api: 34090, ip: '127.0.0.1', ports: [], checks,
  }
}

describe('self-check page', () => {
  beforeEach(() => {
    fake.store = { state: reactive({ status: { spoolerRunning: true } }), toast: vi.fn(), refreshStatus: vi.fn(async () => {}) }
    fake.getDebugInfo.mockReset()
    fake.disableSleep.mockReset()
    fake.disableNicPower.mockReset()
    fake.startSpooler.mockReset()
  })
  afterEach(() => {
    document.body.innerHTML = ''
  })

  const disabled = (w: ReturnType<typeof mount>, t: string) => (w.find(`[data-test="${t}"]`).element as HTMLButtonElement).disabled

  it('without an adapter row the state is unknown and its button stays enabled', async () => {
    fake.getDebugInfo.mockResolvedValue(info([{ name: '自动睡眠/休眠', level: 'ok', detail: '从不' }]))
    const w = mount(DebugPage)
    await nextTick()
    expect(w.find('[data-test="nic-state"]').text()).toBe('网卡电源管理：检测中')
    expect(w.text()).toContain('正在检测…')
    await flushPromises()
    expect(w.find('[data-test="nic-state"]').text()).toBe('网卡电源管理：未知')
    expect(w.find('[data-test="sleep-state"]').text()).toBe('自动睡眠/休眠：已关闭')
    expect(disabled(w, 'nic-btn')).toBe(false)
    expect(disabled(w, 'sleep-btn')).toBe(true)
    expect(w.find('[data-test="sleep-btn"]').attributes('title')).toBe('当前已关闭，无需重复操作')
  })

  it('a power route the node lacks shows the unreachable text, opens the guide and checks again', async () => {
    fake.getDebugInfo.mockResolvedValue(info([]))
    fake.disableSleep.mockRejectedValue(new Error('API 不可达，请检查服务端是否运行'))
    const w = mount(DebugPage)
    await flushPromises()
    await w.find('[data-test="sleep-btn"]').trigger('click')
    await flushPromises()
    expect(w.find('[data-test="tool-msg"]').text()).toBe('关闭自动睡眠/休眠失败：无法连接本地服务')
    expect(w.text()).toContain('控制面板 → 电源选项')
    expect(fake.getDebugInfo).toHaveBeenCalledTimes(2)
    expect(disabled(w, 'sleep-btn')).toBe(false)
  })

  it.each([
    ['windows', '控制面板 → 电源选项', '打开设备管理器', 'Windows 电源计划'],
    ['cups', 'systemctl mask sleep.target', '打开网络设置', 'systemd'],
  ])('on a %s node the card and the guide name that system\'s own settings', async (printSystem, step, button, desc) => {
    fake.store.state.status = { spoolerRunning: true, printSystem }
    fake.getDebugInfo.mockResolvedValue(info([]))
    const w = mount(DebugPage, { attachTo: document.body })
    await flushPromises()
    expect(w.find('.card-desc').text()).toContain(desc)
    await w.findAll('button').find((b) => b.text() === '手动设置说明')!.trigger('click')
    await flushPromises()
    expect(document.body.textContent).toContain(step)
    expect([...document.body.querySelectorAll('button')].map((b) => b.textContent)).toContain(button)
    if (printSystem === 'cups') expect(document.body.textContent).not.toMatch(/控制面板|设备管理器|Windows/)
    w.unmount()
  })

  it('a failed self-check shows its reason and keeps copying disabled', async () => {
    fake.getDebugInfo.mockRejectedValue(new Error('API 不可达，请检查服务端是否运行'))
    const w = mount(DebugPage)
    await flushPromises()
    expect(w.find('[data-test="failure"]').text()).toBe('API 不可达，请检查服务端是否运行')
    expect(disabled(w, 'copy')).toBe(true)
  })

  it('starting the spooler refreshes once, not again for its own status change', async () => {
    fake.getDebugInfo.mockResolvedValue(info([{ name: '打印服务 Spooler', level: 'error', detail: '未运行' }]))
    fake.startSpooler.mockResolvedValue({ ok: true })
    fake.store.refreshStatus.mockImplementation(async () => {
      fake.store.state.status = { spoolerRunning: !fake.store.state.status!.spoolerRunning }
      await nextTick()
    })
    const w = mount(DebugPage)
    await flushPromises()
    expect(fake.getDebugInfo).toHaveBeenCalledTimes(1)
    await w.find('[data-test="spooler"]').trigger('click')
    await flushPromises()
    expect(fake.store.toast).toHaveBeenCalledWith('打印服务已启动', 'ok')
    expect(fake.getDebugInfo).toHaveBeenCalledTimes(2)
    // a change seen by the frame's own polling does re-run the check
    expect(fake.store.state.status!.spoolerRunning).toBe(false)
    fake.store.state.status = { spoolerRunning: true }
    await flushPromises()
    expect(fake.getDebugInfo).toHaveBeenCalledTimes(3)
  })

  it('copies the self-check text to the clipboard', async () => {
    fake.getDebugInfo.mockResolvedValue(info([{ name: '磁盘', level: 'warn', detail: '偏低' }]))
    const writeText = vi.fn(async (_text: string) => {})
    Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true })
    const w = mount(DebugPage)
    await flushPromises()
    await w.find('[data-test="copy"]').trigger('click')
    await flushPromises()
    expect(writeText.mock.calls[0]![0]).toContain('\n\n[WARN] 磁盘: 偏低')
    expect(fake.store.toast).toHaveBeenCalledWith('自检信息已复制', 'ok')
    writeText.mockRejectedValueOnce(new Error('denied'))
    await w.find('[data-test="copy"]').trigger('click')
    await flushPromises()
    expect(fake.store.toast).toHaveBeenCalledWith('复制失败，请手动选择文本', 'warn')
  })
})
