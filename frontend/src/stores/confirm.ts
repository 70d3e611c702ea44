// Confirmation dialog state: at most one open request; opening a new one
// answers the previous with false so no caller is left waiting.
import { reactive } from 'vue'

export type Tone = 'info' | 'warn' | 'danger'

export interface ConfirmOptions {
  title?: string
  confirmText?: string
  cancelText?: string
  tone?: Tone
}

export interface ConfirmState {
  open: boolean
  title: string
  message: string
  confirmText: string
  cancelText: string
  tone: Tone
}

export function useConfirm() {
  const state = reactive<ConfirmState>({
    open: false,
    title: '确认',
    message: '',
    confirmText: '确定',
    cancelText: '取消',
    tone: 'info',
  })
  let resolver: ((yes: boolean) => void) | null = null

  function answer(yes: boolean): void {
    const r = resolver
    resolver = null
    state.open = false
    r?.(yes)
  }

  function confirm(message: string, options: ConfirmOptions = {}): Promise<boolean> {
    if (resolver) answer(false)
    Object.assign(state, {
      open: true,
      message,
      title: options.title ?? '确认',
      confirmText: options.confirmText ?? '确定',
      cancelText: options.cancelText ?? '取消',
      tone: options.tone ?? 'info',
    })
    return new Promise<boolean>((resolve) => {
      resolver = resolve
    })
  }

  return { state, confirm, answer }
}
