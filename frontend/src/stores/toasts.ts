// Toast queue. State: the visible list, changed only by push (toast) and by
// each toast's own timers (fade, then removal). Single threaded page: no lock.
// A full list makes room by dropping its oldest confirmation (ok) first: a
// warning or an error is not pushed out by a newer toast while a
// confirmation can go instead.
import { reactive } from 'vue'

export type ToastKind = 'ok' | 'warn' | 'err'

export interface Toast {
  id: number
  message: string
  kind: ToastKind
  leaving: boolean
}

export const TOAST_MAX = 3
export const TOAST_VISIBLE_MS = 3800
export const TOAST_FADE_MS = 320

export function useToasts() {
  const items = reactive<Toast[]>([])
  let next = 1

  function remove(id: number): void {
    const i = items.findIndex((t) => t.id === id)
    if (i >= 0) items.splice(i, 1)
  }

  function toast(message: string, kind: ToastKind = 'ok'): void {
    const id = next++
    items.push({ id, message, kind, leaving: false })
    while (items.length > TOAST_MAX) {
      const ok = items.findIndex((t) => t.kind === 'ok' && t.id !== id)
      items.splice(ok >= 0 ? ok : 0, 1)
    }
    setTimeout(() => {
      const t = items.find((x) => x.id === id)
      if (t) t.leaving = true
      setTimeout(() => remove(id), TOAST_FADE_MS)
    }, TOAST_VISIBLE_MS)
  }

  return { items, toast }
}
