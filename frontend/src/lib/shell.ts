// Bridge to the desktop window shell. In a plain browser (headless mode) none
// of it exists and the frame hides the window buttons.
export interface WindowShell {
  minimize(): void
  hide(): void
  /**
   * Moves the window with the pointer, from a mouse-down on the title bar
   * until the button is released. Shells whose own title bar moves the
   * window leave it out.
   */
  startDrag?(): void
}

declare global {
  interface Window {
    __VL_SHELL__?: WindowShell
  }
}

export function windowShell(): WindowShell | undefined {
  return typeof window !== 'undefined' ? window.__VL_SHELL__ : undefined
}

/** A primary-button mouse-down on the title bar's empty parts moves the window. */
export function dragWindow(e: MouseEvent, shell: WindowShell | undefined = windowShell()): void {
  if (e.button !== 0 || !shell?.startDrag) return
  // No text selection starts under the pointer while the window moves.
  e.preventDefault()
  shell.startDrag()
}

/** The shell asks for a page with a DOM event "nav" whose detail is the page key. */
export const NAV_EVENT = 'nav'
