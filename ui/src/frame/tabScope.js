// Which tab a piece of the page belongs to. Dialogs are drawn above the whole
// window, outside their tab's element, so they ask here whether their tab is
// the one shown.
import { computed, inject, provide, ref } from 'vue'

const TAB_VISIBLE = Symbol('tab visible')

export function provideTabVisible(visible) {
  provide(
    TAB_VISIBLE,
    computed(() => Boolean(visible())),
  )
}

// Outside any tab (the window's own dialogs) a dialog is always shown.
export const useTabVisible = () => inject(TAB_VISIBLE, ref(true))

// The owner of the window's dialog queue requests: the tab shown when a
// request is made, unless the request names its own.
export const HOME_OWNER = 'home'
