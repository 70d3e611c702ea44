// "返回顶部" for a page inside the frame's scrolling content area.
import { onBeforeUnmount, onMounted, ref, type Ref } from 'vue'

export const BACK_TO_TOP_PX = 300

export function useBackToTop(root: Ref<HTMLElement | null>) {
  const show = ref(false)
  let scroller: HTMLElement | null = null
  const onScroll = () => {
    show.value = (scroller?.scrollTop ?? 0) > BACK_TO_TOP_PX
  }
  onMounted(() => {
    scroller = root.value?.closest<HTMLElement>('.content') ?? root.value
    scroller?.addEventListener('scroll', onScroll, { passive: true })
  })
  onBeforeUnmount(() => scroller?.removeEventListener('scroll', onScroll))
  function toTop(): void {
    if (scroller?.scrollTo) scroller.scrollTo({ top: 0, behavior: 'smooth' })
    else if (scroller) scroller.scrollTop = 0
  }
  return { show, toTop }
}
