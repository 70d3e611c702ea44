import { mount } from '@vue/test-utils'
import { afterEach, describe, expect, it } from 'vitest'
import { defineComponent, nextTick, ref } from 'vue'
import ModalFrame from './ModalFrame.vue'

// A page with an opener and a dialog of three controls.
const Host = defineComponent({
  components: { ModalFrame },
  setup() {
    const open = ref(false)
    const locked = ref(false)
    const closes = ref(0)
    return { open, locked, closes }
  },
  template: `
    <button id="opener" @click="open = true">open</button>
    <ModalFrame :open="open" label="测试" :locked="locked" @close="closes++; open = false">
      <input id="first" />
      <button id="middle" data-autofocus>ok</button>
      <button id="last">cancel</button>
    </ModalFrame>`,
})

const key = (k: string, shift = false) => document.dispatchEvent(new KeyboardEvent('keydown', { key: k, shiftKey: shift, bubbles: true, cancelable: true }))
const active = () => (document.activeElement as HTMLElement | null)?.id

describe('modal frame', () => {
  afterEach(() => {
    document.body.innerHTML = ''
  })

  it('takes the focus, keeps Tab inside, closes on Escape and gives the focus back', async () => {
    const w = mount(Host, { attachTo: document.body })
    ;(document.getElementById('opener') as HTMLElement).focus()
    await w.find('#opener').trigger('click')
    await nextTick()
    await nextTick()
    expect(active()).toBe('middle')
    expect(w.find('[role="dialog"]').attributes('aria-label')).toBe('测试')
    ;(document.getElementById('last') as HTMLElement).focus()
    key('Tab')
    expect(active()).toBe('first')
    key('Tab', true)
    expect(active()).toBe('last')
    key('Escape')
    await nextTick()
    expect(w.vm.closes).toBe(1)
    expect(w.find('[role="dialog"]').exists()).toBe(false)
    expect(active()).toBe('opener')
  })

  it('a locked dialog stays open on Escape and on a click beside it', async () => {
    const w = mount(Host, { attachTo: document.body })
    w.vm.locked = true
    w.vm.open = true
    await nextTick()
    key('Escape')
    await w.find('.overlay').trigger('click')
    expect(w.vm.closes).toBe(0)
    expect(w.find('[role="dialog"]').exists()).toBe(true)
  })
})
