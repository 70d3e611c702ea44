import { describe, expect, it, vi } from 'vitest'
import { dragWindow, type WindowShell } from './shell'

function press(button: number): MouseEvent {
  return new MouseEvent('mousedown', { button, cancelable: true })
}

describe('dragWindow', () => {
  const cases: { name: string; button: number; drags: boolean; shell: boolean; canDrag: boolean }[] = [
    { name: 'primary button in a shell that drags', button: 0, shell: true, canDrag: true, drags: true },
    { name: 'secondary button', button: 2, shell: true, canDrag: true, drags: false },
    { name: 'middle button', button: 1, shell: true, canDrag: true, drags: false },
    { name: 'a shell whose own title bar moves the window', button: 0, shell: true, canDrag: false, drags: false },
    { name: 'a plain browser', button: 0, shell: false, canDrag: false, drags: false },
  ]
  it.each(cases)('$name', ({ button, shell, canDrag, drags }) => {
    const startDrag = vi.fn()
    const bridge: WindowShell | undefined = shell
      ? { minimize: vi.fn(), hide: vi.fn(), ...(canDrag ? { startDrag } : {}) }
      : undefined
    const e = press(button)
    dragWindow(e, bridge)
    expect(startDrag).toHaveBeenCalledTimes(drags ? 1 : 0)
    // Only a drag keeps the browser from starting a selection.
    expect(e.defaultPrevented).toBe(drags)
  })
})
