import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { LEAVE_CLOSE_MS, usePanels } from './panels'

describe('panels', () => {
  beforeEach(() => vi.useFakeTimers())
  afterEach(() => vi.useRealTimers())

  it('opens one at a time and toggles closed', () => {
    const p = usePanels<'net' | 'disk'>()
    p.toggle('net')
    p.toggle('disk')
    expect(p.open.value).toBe('disk')
    p.toggle('disk')
    expect(p.open.value).toBeNull()
  })

  it('closes after the pointer stays away, not when it comes back', () => {
    const p = usePanels<'net'>()
    p.toggle('net')
    p.pointerLeft('net')
    vi.advanceTimersByTime(LEAVE_CLOSE_MS - 1)
    p.pointerEntered()
    vi.advanceTimersByTime(LEAVE_CLOSE_MS)
    expect(p.open.value).toBe('net')
    p.pointerLeft('net')
    vi.advanceTimersByTime(LEAVE_CLOSE_MS)
    expect(p.open.value).toBeNull()
  })

  it('leaving another indicator does not close the open panel', () => {
    const p = usePanels<'net' | 'disk'>()
    p.toggle('net')
    p.pointerLeft('disk')
    vi.advanceTimersByTime(LEAVE_CLOSE_MS * 2)
    expect(p.open.value).toBe('net')
  })
})
