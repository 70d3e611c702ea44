// Indicator panels: at most one open; a click elsewhere closes it, and so
// does leaving it with the pointer for LEAVE_CLOSE_MS. State: the open key
// and the pending leave timer, changed only through the functions returned.
import { ref } from 'vue'

export const LEAVE_CLOSE_MS = 3000

export function usePanels<K extends string>() {
  const open = ref<K | null>(null)
  let leaveTimer: ReturnType<typeof setTimeout> | null = null

  function cancelLeave(): void {
    if (leaveTimer !== null) clearTimeout(leaveTimer)
    leaveTimer = null
  }

  function toggle(key: K): void {
    cancelLeave()
    open.value = open.value === key ? null : key
  }

  function close(): void {
    cancelLeave()
    open.value = null
  }

  // Only leaving the open panel (or its indicator) counts; passing over
  // another indicator on the way does not.
  function pointerLeft(key: K): void {
    if (open.value !== key) return
    cancelLeave()
    leaveTimer = setTimeout(close, LEAVE_CLOSE_MS)
  }

  return { open, toggle, close, pointerLeft, pointerEntered: cancelLeave }
}
