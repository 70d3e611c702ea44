import { flushPromises, mount } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import type { Settings } from '../../api/settings'
import type { PrinterView, Status } from '../../api/status'

function printer(over: Partial<PrinterView> = {}): PrinterView {
  return {
    name: 'Laser', localName: 'Laser', model: ' PCL6 ', customModel: '', port: 9101, enabled: true, manualPort: false,
    hwStatus: '', fault: false, printing: false, hidden: false, networked: false, veloraShared: false, virtual: false,
    missing: false, default: false, ...over,
  }
}

let printers: PrinterView[] = []
let settings: Settings = {}
const calls: { path: string; body: unknown }[] = []
const answers: Record<string, unknown> = {}

const background: Record<string, () => unknown> = {
  '/api/status': (): Status => ({
    version: '2', node: { name: 'n', location: '', ip: '1.2.3.4', httpPort: 34090 }, printers: structuredClone(printers),
    queueStats: {}, networkOk: true, networkType: 'ethernet', spoolerRunning: true, whitelistCnt: 0, clientCount: 0, rawPorts: [],
  }),
  '/api/settings': () => settings,
  '/api/disk': () => ({ appDataSize: 0, dataSize: 0, logSize: 0, appDrive: 'C:', drives: [] }),
  '/api/whitelist': () => ({ items: [] }),
  '/api/jobs': () => ({ jobs: [] }),
}

vi.mock('../../api/client', async (original) => ({
  ...(await original<typeof import('../../api/client')>()),
  request: async (path: string, options?: { method?: string; body?: unknown }) => {
    const read = background[path]
    if (read && (options?.method ?? 'GET') === 'GET') return read()
    if (path.startsWith('/api/logs?')) return { logs: [], total: 0, counts: {} }
    calls.push({ path, body: options?.body })
    const answer = answers[path]
    return typeof answer === 'function' ? answer(options?.body) : (answer ?? { ok: true })
  },
}))

async function mountPage() {
  const { useStore } = await import('../../stores/app')
  const store = useStore()
  await store.refreshSettings()
  const { default: Page } = await import('./PrintersPage.vue')
  const w = mount(Page, { attachTo: document.body })
  await flushPromises()
  return { w, store }
}

describe('printer page', () => {
  beforeEach(() => {
    vi.resetModules()
    calls.length = 0
    for (const k of Object.keys(answers)) delete answers[k]
    settings = { nodeName: '前台', enableStatusMonitor: false }
  })
  afterEach(() => {
    document.body.innerHTML = ''
  })

  it('shows no empty hint before the first status answer', async () => {
    printers = []
    const { useStore } = await import('../../stores/app')
    const store = useStore()
    const { default: Page } = await import('./PrintersPage.vue')
    const w = mount(Page, { attachTo: document.body })
    expect(store.state.status).toBeNull()
    expect(w.text()).not.toContain('暂无打印机')
    await flushPromises()
    expect(w.text()).toContain('暂无打印机')
    w.unmount()
  })

  it('with no printers shows the empty hint', async () => {
    printers = []
    const { w } = await mountPage()
    expect(w.text()).toContain('暂无打印机')
    expect(w.text()).toContain('点击右上角「扫描本机打印机」发现设备')
    expect(w.find('.count-all').text()).toBe('共 0 台')
    w.unmount()
  })

  it('groups rows, folds the virtual group, counts shares and shows row texts', async () => {
    printers = [
      printer(),
      printer({ localName: 'Net', name: 'Net', networked: true, enabled: false, port: 0, model: '', default: true }),
      printer({ localName: 'PDF', name: 'PDF', virtual: true, enabled: false }),
    ]
    const { w } = await mountPage()
    expect(w.findAll('.prt-group-title').map((g) => g.text())).toEqual(['直连打印机', '网络共享打印机', '虚拟打印机'])
    expect(w.find('[data-group="virtual"] .prt-rows').exists()).toBe(false)
    await w.find('[data-group="virtual"] .prt-group-head').trigger('click')
    expect(w.find('[data-group="virtual"] .prt-rows').exists()).toBe(true)
    expect([w.find('.count-on').text(), w.find('.count-off').text()]).toEqual(['已共享 1', '未共享 2'])
    const laser = w.find('[data-printer="Laser"]')
    expect(laser.text()).toContain('驱动：PCL6')
    expect(laser.text()).toContain('端口 9101')
    expect(laser.find('.ptag').text()).toBe('共享')
    expect(laser.find('.paction').text()).toBe('设为默认')
    const net = w.find('[data-printer="Net"]')
    expect(net.text()).toContain('驱动：未识别')
    expect(net.text()).toContain('未指定端口')
    expect(net.find('.paction').text()).toBe('')
    expect(net.find('.pdefault').text()).toBe('默认')
    w.unmount()
  })

  it('the switch posts the toggle; clicking the name opens the editor and Enter saves it', async () => {
    printers = [printer({ enabled: false })]
    answers['/api/printers/toggle'] = (body: { enabled: boolean }) => {
      printers[0]!.enabled = body.enabled
      return { ok: true }
    }
    const { w, store } = await mountPage()
    const box = w.find('[data-printer="Laser"] [role="switch"]')
    expect(box.attributes('aria-checked')).toBe('false')
    await box.trigger('click')
    await flushPromises()
    expect(calls.find((c) => c.path === '/api/printers/toggle')?.body).toEqual({ localName: 'Laser', enabled: true })
    expect(box.attributes('aria-checked')).toBe('true')
    expect(box.attributes('title')).toBe('点击关闭共享')
    expect(box.text()).toBe('已共享')
    expect(store.toasts.map((t) => t.message)).toEqual(['已启用共享'])
    await w.find('.pname').trigger('click')
    const input = w.find<HTMLInputElement>('.pname-input')
    expect(input.element.value).toBe('Laser')
    expect(input.attributes('maxlength')).toBe('60')
    await input.setValue('前台激光')
    await input.trigger('keydown', { key: 'Enter' })
    await flushPromises()
    expect(calls.filter((c) => c.path === '/api/printers/update').map((c) => c.body)).toEqual([{ localName: 'Laser', name: '前台激光', port: 9101, manualPort: false }])
    expect(w.find('.pname-input').exists()).toBe(false)
    w.unmount()
  })

  it('a refused switch-on without a node name leaves the box off', async () => {
    settings = { nodeName: '' }
    printers = [printer({ enabled: false })]
    const { w, store } = await mountPage()
    const box = w.find('[data-printer="Laser"] [role="switch"]')
    await box.trigger('click')
    await flushPromises()
    expect(box.attributes('aria-checked')).toBe('false')
    expect(box.text()).toBe('未共享')
    expect(calls.filter((c) => c.path === '/api/printers/toggle')).toEqual([])
    expect(store.toasts.map((t) => t.message)).toEqual(['请先在「设置-常规」中配置共享主机名称后再共享'])
    w.unmount()
  })

  it('the repair dialog locks while running and then offers 关闭', async () => {
    printers = [printer()]
    let finish!: (v: unknown) => void
    answers['/api/printers/clear-queue-restart'] = () => new Promise((r) => (finish = r))
    const { w } = await mountPage()
    await w.find('.act-repair').trigger('click')
    expect(w.find('.repair').text()).toContain('建议先确认没有正在打印的重要任务。')
    await w.findAll('.repair button').find((b) => b.text() === '开始清空并重启')!.trigger('click')
    await flushPromises()
    expect(w.find('.repair-message').text()).toBe('正在清空 Windows 打印队列并重启打印服务…')
    expect(w.find('.pconsole-title').text()).toBe('打印服务日志')
    const close = w.find('.repair-close')
    expect([close.text(), close.attributes('disabled')]).toEqual(['执行中…', ''])
    await w.find('.overlay').trigger('click')
    expect(w.find('.repair').exists()).toBe(true)
    finish({ ok: false, error: '停止打印服务失败' })
    await flushPromises()
    await new Promise((r) => setTimeout(r, 0))
    await flushPromises()
    expect(w.find('.repair-message').text()).toBe('停止打印服务失败')
    expect(w.find('.repair-close').text()).toBe('关闭')
    await w.find('.repair-close').trigger('click')
    expect(w.find('.repair').exists()).toBe(false)
    w.unmount()
  })

  it('a missing printer offers 移除, which asks and then forgets it', async () => {
    printers = [printer({ missing: true })]
    const { w, store } = await mountPage()
    expect(w.find('.ptag').text()).toBe('已不存在')
    await w.find('.paction button').trigger('click')
    expect(store.dialog.state).toMatchObject({ open: true, title: '移除打印机', confirmText: '移除', tone: 'warn' })
    store.dialog.answer(true)
    await flushPromises()
    expect(calls.find((c) => c.path === '/api/printers/forget')?.body).toEqual({ localName: 'Laser' })
    expect(store.toasts.map((t) => t.message)).toContain('已移除')
    w.unmount()
  })
})
