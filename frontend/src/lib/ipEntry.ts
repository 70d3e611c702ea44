// The four-box address control as pure steps: each event on box `i` gives
// the four parts after it, the box that takes the focus (null: it stays)
// and whether the event's default action is to be suppressed. The control
// (components/IpEntry.vue) only carries them out.

export const BOX_DIGITS = 3

export interface Step {
  parts: string[]
  focus: number | null
  prevent: boolean
  submit: boolean
}

const digitsOf = (text: string) => text.replace(/\D/g, '').slice(0, BOX_DIGITS)

/** The four boxes of an address text: "192.168.." gives 192, 168 and two empty boxes. */
export function splitIP(text: string): string[] {
  const groups = text.split('.')
  return [0, 1, 2, 3].map((i) => digitsOf(groups[i] ?? ''))
}

export function joinIP(parts: readonly string[]): string {
  return parts.join('.')
}

const step = (parts: string[], focus: number | null = null, prevent = false, submit = false): Step => ({ parts, focus, prevent, submit })

function moveOn(parts: string[], i: number): number | null {
  return parts[i] !== '' && i < 3 ? i + 1 : null
}

/**
 * What was typed into box i (the box's whole new text): digits only, at
 * most three; a full box moves on, and so does a dot that came in as text
 * (an input method sends "。" that way) unless the box is empty.
 */
export function typed(parts: readonly string[], i: number, raw: string): Step {
  const next = [...parts]
  next[i] = digitsOf(raw)
  if (/[.。]/.test(raw)) return step(next, moveOn(next, i))
  return step(next, next[i]!.length === BOX_DIGITS && i < 3 ? i + 1 : null)
}

/** A key pressed in box i, before it reaches the box. */
export function keyed(parts: readonly string[], i: number, key: string, code = ''): Step {
  const same = [...parts]
  if (key === 'Enter') return step(same, null, true, true)
  if (key === '.' || key === '。' || key === 'Decimal' || code === 'NumpadDecimal') return step(same, moveOn(same, i), true)
  if (key === 'Backspace' && same[i] === '' && i > 0) {
    same[i - 1] = same[i - 1]!.slice(0, -1)
    return step(same, i - 1, true)
  }
  return step(same)
}

/**
 * Text pasted into any box: four dot-separated groups of up to three
 * digits fill all four boxes, and the focus goes to the first empty one (or
 * the last). Anything else is left to the box, which keeps its digits.
 */
export function pasted(text: string): Step | null {
  const groups = text.trim().split(/[.。]/).map((g) => g.trim())
  if (groups.length !== 4 || !groups.every((g) => /^\d{0,3}$/.test(g))) return null
  const empty = groups.findIndex((g) => g === '')
  return step(groups, empty < 0 ? 3 : empty, true)
}
