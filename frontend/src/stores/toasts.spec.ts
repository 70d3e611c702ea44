import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { TOAST_FADE_MS, TOAST_VISIBLE_MS, useToasts } from './toasts'

describe('toasts', () => {
  beforeEach(() => vi.useFakeTimers())
  afterEach(() => vi.useRealTimers())

  it('a fourth toast pushes out the oldest at once', () => {
    const { items, toast } = useToasts()
    for (const m of ['a', 'b', 'c', 'd']) toast(m)
    expect(items.map((t) => t.message)).toEqual(['b', 'c', 'd'])
  })

  it('a full list drops its oldest confirmation before any warning or error', () => {
    const { items, toast } = useToasts()
    toast('paper out', 'err')
    toast('saved')
    toast('low disk', 'warn')
    toast('disk danger', 'err')
    expect(items.map((t) => t.message)).toEqual(['paper out', 'low disk', 'disk danger'])
    toast('offline', 'err')
    expect(items.map((t) => t.message)).toEqual(['low disk', 'disk danger', 'offline'])
  })

  it('fades after the visible time and is removed after the fade', () => {
    const { items, toast } = useToasts()
    toast('saved')
    toast('oops', 'err')
    expect(items.map((t) => t.kind)).toEqual(['ok', 'err'])
    vi.advanceTimersByTime(TOAST_VISIBLE_MS)
    expect(items.every((t) => t.leaving)).toBe(true)
    vi.advanceTimersByTime(TOAST_FADE_MS - 1)
    expect(items).toHaveLength(2)
    vi.advanceTimersByTime(1)
    expect(items).toHaveLength(0)
  })

  it('a pushed-out toast\'s timers leave the newer ones alone', () => {
    const { items, toast } = useToasts()
    for (const m of ['a', 'b', 'c', 'd']) toast(m)
    vi.advanceTimersByTime(1000)
    toast('e')
    vi.advanceTimersByTime(TOAST_VISIBLE_MS - 1000 + TOAST_FADE_MS)
    expect(items.map((t) => t.message)).toEqual(['e'])
  })
})
