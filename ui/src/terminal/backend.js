// How a terminal view reaches the core: a remote terminal on the session's
// connection, or a local one when there is no connId.
import { api } from '../api.js'

export function terminalBackend(connId, termId) {
  if (connId) {
    return {
      open: (cols, rows, command, onBytes) => api.termOpen(connId, termId, cols, rows, command ?? null, onBytes),
      write: (text) => api.termWrite(termId, text),
      resize: (cols, rows) => api.termResize(termId, cols, rows),
      close: () => api.termClose(termId),
    }
  }
  return {
    open: (cols, rows, _command, onBytes) => api.localTermOpen(termId, cols, rows, onBytes),
    write: (text) => api.localTermWrite(termId, text),
    resize: (cols, rows) => api.localTermResize(termId, cols, rows),
    close: () => api.localTermClose(termId),
  }
}
