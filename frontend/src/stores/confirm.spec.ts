import { describe, expect, it } from 'vitest'
import { useConfirm } from './confirm'

describe('confirm', () => {
  it('applies defaults and resolves with the answer', async () => {
    const { state, confirm, answer } = useConfirm()
    const p = confirm('继续？')
    expect(state).toMatchObject({ open: true, title: '确认', confirmText: '确定', cancelText: '取消', tone: 'info', message: '继续？' })
    answer(true)
    expect(await p).toBe(true)
    expect(state.open).toBe(false)
  })

  it('a new question answers the pending one with false', async () => {
    const { state, confirm, answer } = useConfirm()
    const first = confirm('a', { title: '重启程序', tone: 'danger', confirmText: '重启' })
    expect(state).toMatchObject({ title: '重启程序', tone: 'danger', confirmText: '重启' })
    const second = confirm('b')
    expect(await first).toBe(false)
    expect(state.title).toBe('确认')
    answer(true)
    expect(await second).toBe(true)
  })
})
