// Settings form model and its automatic saving.
// State of createAutoSave: one pending timer and a "saving" flag, changed only
// by changed() (arms or cancels the timer) and by the save it starts; a change
// seen while a save runs is queued and re-evaluated when that save is done, so
// two saves never overlap. Single threaded page: no lock.
import type { ActionAnswer } from '../../api/client'
import type { SaveAnswer, Settings } from '../../api/settings'
import type { ShortcutAnswer } from '../../api/tools'
import type { ToastKind } from '../../stores/toasts'
import { NUMBER_KEYS, PORT_KEYS, SETTING_KEYS, SWITCH_KEYS, TEXT_KEYS, numberField, type NumberKey, type SwitchKey, type TextKey } from './fields'

/** What the controls hold: number fields are the typed text. */
export type SettingsForm = Record<TextKey, string> & Record<SwitchKey, boolean> & Record<NumberKey, string>
/** What is compared and sent. */
export type SettingsValues = Record<TextKey, string> & Record<SwitchKey, boolean> & Record<NumberKey, number>

// A decimal integer with an optional sign and nothing else; "12abc" is not
// a number, so it counts as 0 rather than as its leading digits.
export function parseNumber(text: string): number {
  const t = text.trim()
  if (!/^[+-]?\d+$/.test(t)) return 0
  const n = Number.parseInt(t, 10)
  return Number.isSafeInteger(n) ? n : 0
}

function loadedNumber(s: Settings | null, key: NumberKey): number | undefined {
  const v = s?.[key]
  if (typeof v === 'number' && Number.isFinite(v)) return Math.trunc(v)
  if (typeof v === 'string' && v.trim() !== '') return parseNumber(v)
  return numberField(key).fallback
}

export function formFromSettings(s: Settings | null): SettingsForm {
  const form = {} as SettingsForm
  for (const k of TEXT_KEYS) form[k] = typeof s?.[k] === 'string' ? (s[k] as string) : ''
  for (const k of SWITCH_KEYS) form[k] = s?.[k] === true
  for (const k of NUMBER_KEYS) {
    const n = loadedNumber(s, k)
    form[k] = n === undefined ? '' : String(n)
  }
  return form
}

export function valuesOfForm(form: SettingsForm): SettingsValues {
  const v = {} as SettingsValues
  for (const k of TEXT_KEYS) v[k] = form[k].trim()
  for (const k of SWITCH_KEYS) v[k] = form[k]
  for (const k of NUMBER_KEYS) v[k] = parseNumber(form[k])
  return v
}

export function valuesOfSettings(s: Settings | null): SettingsValues {
  return valuesOfForm(formFromSettings(s))
}

export function sameValues(a: SettingsValues, b: SettingsValues): boolean {
  return SETTING_KEYS.every((k) => a[k] === b[k])
}

export function portsChanged(sent: SettingsValues, loaded: SettingsValues): boolean {
  return PORT_KEYS.some((k) => sent[k] !== loaded[k])
}

export const SAVE_DELAY_MS = 1500

export interface AutoSaveDeps {
  form: () => SettingsForm
  loaded: () => Settings | null
  save: (body: SettingsValues) => Promise<SaveAnswer>
  toast: (message: string, kind?: ToastKind) => void
  rememberPort: (port: number) => void
  reloadSettings: () => Promise<void>
  reloadStatus: () => Promise<void>
  /** Fills the form from the (re)loaded settings. */
  refill: () => void
}

export function createAutoSave(deps: AutoSaveDeps) {
  let timer: ReturnType<typeof setTimeout> | null = null
  let saving = false
  let queued = false

  function cancel(): void {
    if (timer !== null) clearTimeout(timer)
    timer = null
  }

  function changed(): void {
    // Before the first answer there is nothing to compare with, and sending
    // blank fields would store zeros the node accepts (a port range of 0).
    if (deps.loaded() === null) {
      cancel()
      return
    }
    if (sameValues(valuesOfForm(deps.form()), valuesOfSettings(deps.loaded()))) {
      cancel()
      return
    }
    cancel()
    timer = setTimeout(fire, SAVE_DELAY_MS)
  }

  function fire(): void {
    timer = null
    if (saving) {
      queued = true
      return
    }
    void run()
  }

  async function run(): Promise<void> {
    saving = true
    const loaded = valuesOfSettings(deps.loaded())
    const body = valuesOfForm(deps.form())
    try {
      let answer: SaveAnswer | null = null
      let failure = ''
      try {
        answer = await deps.save(body)
      } catch (e) {
        failure = e instanceof Error && e.message ? e.message : '保存失败'
      }
      if (answer?.ok) {
        // A port text that is not a port saves as 0; it must not replace the
        // port the page last reached the node on.
        if (body.httpPort >= 1 && body.httpPort <= 65535) deps.rememberPort(body.httpPort)
        const closed = typeof answer.netSharedClosed === 'number' ? answer.netSharedClosed : 0
        if (closed > 0) deps.toast(`已关闭「允许共享网络打印机」，${closed} 台网络共享打印机已自动停止共享`, 'warn')
        else if (portsChanged(body, loaded)) deps.toast('已自动保存（端口变更需重启程序生效）', 'ok')
        else deps.toast('已自动保存', 'ok')
        await Promise.all([deps.reloadSettings(), deps.reloadStatus()])
        // The node may keep an old value (a port out of range); showing what
        // it holds stops the form from saving the refused value again. Edits
        // made meanwhile are kept and saved next.
        if (!queued && timer === null) deps.refill()
      } else {
        deps.toast(answer ? answer.error || '保存失败' : failure, 'err')
        await deps.reloadSettings()
        queued = false
        cancel()
        deps.refill()
      }
    } finally {
      saving = false
    }
    if (queued) {
      queued = false
      changed()
    }
  }

  return {
    changed,
    /** True while a change is waiting or being saved: the form must not be refilled then. */
    busy: () => timer !== null || saving || queued,
    dispose: cancel,
  }
}

export interface ToolDeps {
  toast: (message: string, kind?: ToastKind) => void
}

export async function runShortcut(call: () => Promise<ShortcutAnswer>, deps: ToolDeps): Promise<void> {
  let answer: ShortcutAnswer
  try {
    answer = await call()
  } catch {
    deps.toast('创建快捷方式失败：无法连接服务，请检查服务端是否运行', 'err')
    return
  }
  if (answer.ok) deps.toast(answer.message || '已在桌面创建「Velora服务端」快捷方式', 'ok')
  else deps.toast(answer.error || '创建快捷方式失败', 'err')
}

export interface ResetDeps extends ToolDeps {
  reset: (resetPorts: boolean) => Promise<ActionAnswer>
  restart: () => Promise<unknown>
  forgetPort: () => void
  restartHook: () => (() => unknown) | undefined
}

export async function runReset(resetPorts: boolean, withRestart: boolean, deps: ResetDeps): Promise<void> {
  let answer: ActionAnswer
  try {
    answer = await deps.reset(resetPorts)
  } catch (e) {
    deps.toast(e instanceof Error && e.message ? e.message : '重置配置文件失败', 'err')
    return
  }
  if (!answer.ok) {
    deps.toast(answer.error || '重置配置文件失败', 'err')
    return
  }
  if (resetPorts) deps.forgetPort()
  if (withRestart) {
    try {
      deps.restartHook()?.()
    } catch {
      // the host's hook is best effort; the restart request follows anyway
    }
    deps.toast(resetPorts ? '配置已重置，程序正在重启…' : '配置已重置（保留端口），程序正在重启…', 'ok')
    try {
      await deps.restart()
    } catch {
      // the node goes away while restarting; a lost answer is expected
    }
    return
  }
  deps.toast(resetPorts ? '配置已重置，重启程序后生效' : '配置已重置（保留打印机端口），重启程序后生效', 'ok')
}
