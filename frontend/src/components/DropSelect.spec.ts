import { mount } from '@vue/test-utils'
import { describe, expect, it } from 'vitest'
import DropSelect from './DropSelect.vue'

describe('DropSelect', () => {
  it('shows the placeholder, then the chosen label, and closes on a click elsewhere', async () => {
    const w = mount(DropSelect, {
      props: { options: [{ value: 'a', label: '甲' }, { value: 'b', label: '乙' }], modelValue: null, 'onUpdate:modelValue': (v: unknown) => w.setProps({ modelValue: v as string }) },
      attachTo: document.body,
    })
    expect(w.find('.dselect-btn').text()).toContain('请选择')
    await w.find('.dselect-btn').trigger('click')
    await w.findAll('.dselect-list .menu-item')[1]!.trigger('click')
    expect(w.find('.dselect-btn').text()).toContain('乙')
    await w.find('.dselect-btn').trigger('click')
    expect(w.find('.dselect-list').exists()).toBe(true)
    document.body.click()
    await w.vm.$nextTick()
    expect(w.find('.dselect-list').exists()).toBe(false)
    w.unmount()
  })
})
