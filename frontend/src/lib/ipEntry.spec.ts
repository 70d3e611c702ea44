import { describe, expect, it } from 'vitest'
import { joinIP, keyed, pasted, splitIP, typed } from './ipEntry'

describe('splitIP and joinIP', () => {
  it.each([
    ['192.168..', ['192', '168', '', '']],
    ['192.168.1.20', ['192', '168', '1', '20']],
    ['', ['', '', '', '']],
    ['1a.2b..', ['1', '2', '', '']],
  ])('%j has the boxes %j', (text, parts) => expect(splitIP(text)).toEqual(parts))

  it('a text of four groups comes back unchanged', () => {
    for (const t of ['192.168..', '10.0.0.1', '...']) expect(joinIP(splitIP(t))).toBe(t)
  })
})

describe('typing into a box', () => {
  it.each([
    // parts before, box, the box's new text, parts after, focus
    [['', '', '', ''], 0, '1', ['1', '', '', ''], null],
    [['19', '', '', ''], 0, '192', ['192', '', '', ''], 1],
    [['', '', '', ''], 0, 'a', ['', '', '', ''], null],
    [['12', '', '', ''], 0, '12x', ['12', '', '', ''], null],
    [['192', '168', '1', '20'], 3, '200', ['192', '168', '1', '200'], null],
    [['192', '168', '1', ''], 2, '1234', ['192', '168', '123', ''], 3],
    // A dot that arrives as text (an input method's 。) moves on, but not from an empty box.
    [['192', '', '', ''], 1, '16。', ['192', '16', '', ''], 2],
    [['192', '', '', ''], 1, '.', ['192', '', '', ''], null],
  ])('%j, box %i gets %j: %j, focus %s', (before, i, raw, after, focus) => {
    const s = typed(before, i, raw)
    expect(s.parts).toEqual(after)
    expect(s.focus).toBe(focus)
  })
})

describe('keys in a box', () => {
  it.each([
    // parts, box, key, code, parts after, focus, prevented, submitted
    [['19', '', '', ''], 0, '.', '', ['19', '', '', ''], 1, true, false],
    [['19', '', '', ''], 0, '。', '', ['19', '', '', ''], 1, true, false],
    [['19', '', '', ''], 0, 'Decimal', 'NumpadDecimal', ['19', '', '', ''], 1, true, false],
    // The keypad's decimal key without NumLock reports Delete.
    [['19', '', '', ''], 0, 'Delete', 'NumpadDecimal', ['19', '', '', ''], 1, true, false],
    [['19', '', '', ''], 1, '.', '', ['19', '', '', ''], null, true, false],
    [['1', '2', '3', '4'], 3, '.', '', ['1', '2', '3', '4'], null, true, false],
    [['192', '168', '', ''], 2, 'Backspace', '', ['192', '16', '', ''], 1, true, false],
    [['192', '168', '5', ''], 2, 'Backspace', '', ['192', '168', '5', ''], null, false, false],
    [['', '', '', ''], 0, 'Backspace', '', ['', '', '', ''], null, false, false],
    [['192', '168', '1', '2'], 1, 'Enter', '', ['192', '168', '1', '2'], null, true, true],
    [['192', '', '', ''], 1, '5', 'Digit5', ['192', '', '', ''], null, false, false],
  ])('%j, box %i, %s (%s): %j, focus %s', (before, i, key, code, after, focus, prevent, submit) => {
    expect(keyed(before, i, key, code)).toEqual({ parts: after, focus, prevent, submit })
  })
})

describe('pasting', () => {
  it.each([
    ['192.168.1.20', ['192', '168', '1', '20'], 3],
    [' 10.0.0.5 \n', ['10', '0', '0', '5'], 3],
    ['10。0。0。5', ['10', '0', '0', '5'], 3],
    ['192.168..', ['192', '168', '', ''], 2],
  ])('%j fills %j and focuses box %i', (text, parts, focus) => expect(pasted(text)).toEqual({ parts, focus, prevent: true, submit: false }))

  it.each(['192.168.1', '192.168.1.20.5', '192.168.1.2000', 'host.example.com.cn', 'abc'])('%j is left to the box', (text) => expect(pasted(text)).toBeNull())
})
