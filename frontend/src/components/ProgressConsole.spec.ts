import { mount } from '@vue/test-utils'
import { describe, expect, it } from 'vitest'
import ProgressConsole from './ProgressConsole.vue'

describe('ProgressConsole', () => {
  it.each([
    [{ lines: [], running: true, seconds: 0 }, '处理中', '正在处理，等待输出…'],
    [{ lines: [], running: true, seconds: 7 }, '处理中 7s', '正在处理，等待输出…'],
    [{ lines: [], running: false }, '', '暂无日志'],
  ])('header and empty text %#', (props, busy, empty) => {
    const w = mount(ProgressConsole, { props })
    expect(w.find('.pconsole-title').text()).toBe('运行日志')
    expect(w.find('.pconsole-busy').exists() ? w.find('.pconsole-busy').text() : '').toBe(busy)
    expect(w.find('.pconsole-empty').text()).toBe(empty)
  })

  it('shows the clock part and colours lines by level', () => {
    const w = mount(ProgressConsole, {
      props: { title: '打印服务日志', lines: [{ time: '2026-12-20 10:11:12', level: '错误', message: '失败了' }], closable: true },
    })
    expect(w.find('.pconsole-title').text()).toBe('打印服务日志')
    expect(w.find('.pc-time').text()).toBe('10:11:12')
    expect(w.find('.pconsole-line').classes()).toContain('error')
    expect(w.find('.pconsole-close').text()).toBe('收起日志')
  })
})
