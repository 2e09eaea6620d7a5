// The behaviour of one terminal view, apart from the emulator's widget: the
// session's start and restart under one termId, its end, input, resizing and
// highlighting. XTerm.vue supplies the emulator and the host element.
import { TerminalHighlighter } from '../highlight.js'
import { errorText } from '../utils.js'

export const ENDED_NOTICE = '\r\n\x1b[90mSession ended. Press Enter to start a new one.\x1b[0m\r\n'
export const openFailure = (error) => `\r\n\x1b[31mFailed to open terminal: ${errorText(error)}\x1b[0m\r\n`

const ignore = () => {}

// Output that comes faster than one reads is not coloured: colouring costs
// more than the emulator's own work, and nobody reads a flood as it passes.
export const FLOOD_BATCH = 64 * 1024

function joined(chunks) {
  if (chunks.length === 1) return chunks[0]
  const all = new Uint8Array(chunks.reduce((sum, chunk) => sum + chunk.length, 0))
  let at = 0
  for (const chunk of chunks) {
    all.set(chunk, at)
    at += chunk.length
  }
  return all
}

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
    this.queued = []
    this.writing = false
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
      .open(cols, rows, this.command, (bytes) => this.received(bytes))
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

  // Settles once the emulator has processed the bytes; the core holds the
  // rest back meanwhile. What arrives while the emulator is busy goes to it
  // in one write when it is done.
  received(bytes) {
    return new Promise((resolve) => {
      this.queued.push({ bytes, resolve })
      if (!this.writing) this.writeQueued()
    })
  }

  writeQueued() {
    const batch = this.queued
    this.queued = []
    this.writing = batch.length > 0
    if (!this.writing) return
    const bytes = joined(batch.map((entry) => entry.bytes))
    const highlighter = this.highlighter
    const on = highlighter.enabled
    if (bytes.length > FLOOD_BATCH) highlighter.enabled = false
    const text = highlighter.write(bytes)
    highlighter.enabled = on
    this.emulator.write(text, () => {
      for (const entry of batch) entry.resolve()
      this.writeQueued()
    })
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
