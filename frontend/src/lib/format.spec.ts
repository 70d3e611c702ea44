import { describe, expect, it } from 'vitest'
import { formatBytes } from './format'

describe('formatBytes', () => {
  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1 KB'],
    [1536, '2 KB'],
    [2 ** 20 - 1, '1024 KB'],
    [2 ** 20, '1 MB'],
    [2 ** 30 - 1, '1024 MB'],
    [2 ** 30, '1.0 GB'],
    [1.5 * 2 ** 30, '1.5 GB'],
    [8589934592, '8.0 GB'],
    [1.96 * 2 ** 30, '2.0 GB'],
  ])('%d bytes -> %s', (n, want) => {
    expect(formatBytes(n)).toBe(want)
  })
})
