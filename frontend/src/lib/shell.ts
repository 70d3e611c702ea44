// Bridge to the desktop window shell. In a plain browser (headless mode) none
// of it exists and the frame hides the window buttons.
export interface WindowShell {
  minimize(): void
  hide(): void
}

declare global {
  interface Window {
    __VL_SHELL__?: WindowShell
  }
}

export function windowShell(): WindowShell | undefined {
  return typeof window !== 'undefined' ? window.__VL_SHELL__ : undefined
}

/** The shell asks for a page with a DOM event "nav" whose detail is the page key. */
export const NAV_EVENT = 'nav'
