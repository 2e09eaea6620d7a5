// The file manager's keys while its page is on screen and nothing is open
// over it: the verbs' shortcuts, the arrow keys and type-ahead moving the
// selection, the row moved to scrolled into view.
import { onBeforeUnmount, onMounted } from 'vue'

const typing = (target) =>
  target instanceof Element && Boolean(target.closest('input, textarea, select, [contenteditable], [role=dialog]'))

// The table's rows, as DataTable draws them by default.
const ROW_HEIGHT = 28

export function useFileKeys({ enabled, browser, actions, single, clipboard, table }) {
  const tableBody = () => table.value?.querySelector('.data-table-body')
  const rowsPerPage = () => Math.max(1, Math.floor((tableBody()?.clientHeight ?? 0) / ROW_HEIGHT) - 1)
  const STEPS = {
    ArrowDown: () => 1,
    ArrowUp: () => -1,
    PageDown: () => rowsPerPage(),
    PageUp: () => -rowsPerPage(),
    Home: () => -Infinity,
    End: () => Infinity,
  }

  function reveal(index) {
    const body = tableBody()
    if (!body || index < 0) return
    const top = index * ROW_HEIGHT
    if (top < body.scrollTop) body.scrollTop = top
    else if (top + ROW_HEIGHT > body.scrollTop + body.clientHeight)
      body.scrollTop = top + ROW_HEIGHT - body.clientHeight
  }

  function onKeydown(event) {
    if (!enabled() || typing(event.target)) return
    const mod = event.ctrlKey || event.metaKey
    const key = event.key
    const handled = () => event.preventDefault()
    if (key === 'Delete' || (key === 'Backspace' && event.metaKey)) {
      handled()
      actions.remove()
    } else if (key === 'Enter' && single.value) {
      handled()
      actions.open(single.value)
    } else if (key === 'Backspace' && !mod) {
      handled()
      browser.goUp()
    } else if (mod && key.toLowerCase() === 'a') {
      handled()
      browser.selectAll()
    } else if (mod && key.toLowerCase() === 'c') {
      handled()
      actions.copy()
    } else if (mod && key.toLowerCase() === 'x') {
      handled()
      actions.cut()
    } else if (mod && key.toLowerCase() === 'v' && clipboard.value) {
      handled()
      actions.paste()
    } else if (key === 'F2' && single.value) {
      handled()
      actions.rename(single.value)
    } else if (key === 'F5' || (mod && key.toLowerCase() === 'r')) {
      handled()
      browser.refresh()
    } else if (key in STEPS && !mod) {
      handled()
      reveal(browser.step(STEPS[key](), { extend: event.shiftKey }))
    } else if (key.length === 1 && key !== ' ' && !mod && !event.altKey) {
      handled()
      reveal(browser.typeAhead(key))
    }
  }

  onMounted(() => window.addEventListener('keydown', onKeydown))
  onBeforeUnmount(() => window.removeEventListener('keydown', onKeydown))
}
