// How a terminal view reaches the core: a remote terminal on the session's
// connection, or a local one when there is no connId.
import { api } from '../api.js'

// The core runs calls side by side, so two writes in flight could overtake
// each other and keys reach the shell out of order. One write is in flight at
// a time; what is typed meanwhile goes in the next one, together. Each call's
// promise settles with the write that carried its text.
export function orderedWriter(send) {
  let writing = false
  let waiting = null
  function next() {
    if (writing || !waiting) return
    const { text, resolve, reject } = waiting
    waiting = null
    writing = true
    send(text)
      .then(resolve, reject)
      .finally(() => {
        writing = false
        next()
      })
  }
  return (text) => {
    if (!waiting) {
      waiting = { text: '' }
      waiting.promise = new Promise((resolve, reject) => Object.assign(waiting, { resolve, reject }))
    }
    waiting.text += text
    const { promise } = waiting
    next()
    return promise
  }
}

export function terminalBackend(connId, termId) {
  if (connId) {
    return {
      open: (cols, rows, command, onBytes) => api.termOpen(connId, termId, cols, rows, command ?? null, onBytes),
      write: orderedWriter((text) => api.termWrite(termId, text)),
      resize: (cols, rows) => api.termResize(termId, cols, rows),
      close: () => api.termClose(termId),
    }
  }
  return {
    open: (cols, rows, _command, onBytes) => api.localTermOpen(termId, cols, rows, onBytes),
    write: orderedWriter((text) => api.localTermWrite(termId, text)),
    resize: (cols, rows) => api.localTermResize(termId, cols, rows),
    close: () => api.localTermClose(termId),
  }
}
