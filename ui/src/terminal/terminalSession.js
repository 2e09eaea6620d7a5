// The behaviour of one terminal view, apart from the emulator's widget: the
// session's start and restart under one termId, its end, input, resizing and
// highlighting. XTerm.vue supplies the emulator and the host element.
import { TerminalHighlighter } from '../highlight.js'
import { errorText } from '../utils.js'

export const ENDED_NOTICE = '\r\n\x1b[90mSession ended. Press Enter to start a new one.\x1b[0m\r\n'
export const openFailure = (error) => `\r\n\x1b[31mFailed to open terminal: ${errorText(error)}\x1b[0m\r\n`

const ignore = () => {}

// emulator: { cols, rows, write(text) }; fit(): fits the emulator to its host
// (may throw); hostWidth(): the host's width, 0 when there is none;
// visible(): whether the view is on screen; onExit(): the session ended.
export class TerminalSession {
  constructor({
    termId,
    backend,
    emulator,
    fit,
    hostWidth,
    visible,
    command = null,
    highlight = true,
    onExit = ignore,
  }) {
    Object.assign(this, { termId, backend, emulator, fit, hostWidth, visible, command, onExit })
    this.highlightOn = highlight
    this.ended = false
    this.lastSize = ''
    this.highlighter = null
  }

  size() {
    return `${this.emulator.cols}x${this.emulator.rows}`
  }

  start() {
    this.ended = false
    const highlighter = new TerminalHighlighter()
    highlighter.enabled = this.highlightOn
    this.highlighter = highlighter
    const { cols, rows } = this.emulator
    return this.backend
      .open(cols, rows, this.command, (bytes) => this.written(highlighter.write(bytes)))
      .then(
        () => {
          this.lastSize = this.size()
        },
        (error) => {
          this.emulator.write(openFailure(error))
          this.ended = true
        },
      )
  }

  // Settles once the emulator has processed the output: the core holds the
  // rest back meanwhile.
  written(data) {
    return new Promise((resolve) => this.emulator.write(data, resolve))
  }

  // The core's "term-exit" for any termId.
  exited(termId) {
    if (termId !== this.termId || this.ended) return
    this.ended = true
    this.emulator.write(ENDED_NOTICE)
    this.onExit()
  }

  // Keystrokes and pastes alike. Once ended, only Enter counts: it restarts.
  input(text) {
    if (!this.ended) {
      this.backend.write(text).catch(ignore)
      return
    }
    if (text !== '\r') return
    this.emulator.write('\r\n')
    this.start()
  }

  fitAndResize() {
    if (!this.visible() || !this.hostWidth()) return
    try {
      this.fit()
    } catch {
      return
    }
    const size = this.size()
    if (size === this.lastSize || this.ended) return
    this.lastSize = size
    this.backend.resize(this.emulator.cols, this.emulator.rows).catch(ignore)
  }

  setHighlight(on) {
    this.highlightOn = on
    if (this.highlighter) this.highlighter.enabled = on
  }

  close() {
    return this.backend.close().catch(ignore)
  }
}
