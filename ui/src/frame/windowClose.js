// The window's close button, answered by the page: the core asks
// ("close-requested") instead of closing once the page has said it answers,
// and closes when the page says so ("window:close"), after cancelling what
// still runs in the core.
import { listen, plugin } from '../bridge.js'
import { closeWindow } from '../stores/tabs.js'
import { toast } from '../stores/toasts.js'

export function answerWindowClose() {
  let asking = false
  const closeRequested = () => {
    // Taken up: the core waits for the answer, however long the user takes.
    plugin('window:closeRequestSeen').catch(() => {})
    if (asking) return
    asking = true
    closeWindow(() => plugin('window:close'))
      .catch(toast.err)
      .finally(() => (asking = false))
  }
  return listen('close-requested', closeRequested).then((stop) =>
    plugin('window:askOnClose').then(
      () => stop,
      (error) => {
        stop()
        throw error
      },
    ),
  )
}
