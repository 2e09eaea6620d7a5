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

// A flood reaches the emulator in pieces of about this many bytes, one at a
// time. The emulator parses a piece in one go and then yields to the page,
// which draws a frame and handles keys (Ctrl+C) before the next piece: a
// frame costs about as much as parsing a few hundred kilobytes, so a backlog
// goes through fastest in large pieces, while keys get a turn within a
// piece's time. Each piece settles the outputs that end in it once it is
// parsed, and the core sends more meanwhile: it keeps up to 1 MiB
// unsettled, two pieces.
export const FLOOD_PIECE = 512 * 1024

// Runs `step` before the next frame is drawn; when no frame comes soon (a
// window out of sight draws none), after a short while anyway, so that the
// core is never held back for good.
const FRAME_FALLBACK_MS = 100
export function nextFrame(step) {
  let done = false
  const once = () => {
    if (done) return
    done = true
    clearTimeout(timer)
    step()
  }
  const timer = setTimeout(once, FRAME_FALLBACK_MS)
  if (typeof requestAnimationFrame === 'function') requestAnimationFrame(once)
}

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
// visible(): whether the view is on screen; onExit(): the session ended;
// frame(step): runs step once before the next frame.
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
    frame = nextFrame,
  }) {
    Object.assign(this, { termId, backend, emulator, fit, hostWidth, visible, command, onExit, frame })
    this.highlightOn = highlight
    this.ended = false
    this.lastSize = ''
    this.highlighter = null
    this.queued = []
    this.writing = false
    this.waitingForFrame = false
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
  // rest back meanwhile. The emulator gets at most one write a frame, of all
  // that arrived since the last (after a flood's batch: all that came while
  // it was parsed, at once): it draws once a frame anyway, and each write
  // costs about as much again as the bytes in it, so a flood goes through in
  // few large writes.
  received(bytes) {
    return new Promise((resolve) => {
      this.queued.push({ bytes, resolve })
      this.writeNextFrame()
    })
  }

  writeNextFrame() {
    if (this.writing || this.waitingForFrame || this.queued.length === 0) return
    this.waitingForFrame = true
    this.frame(() => {
      this.waitingForFrame = false
      this.writeQueued()
    })
  }

  writeQueued() {
    if (this.queued.length === 0) return
    const total = this.queued.reduce((sum, entry) => sum + entry.bytes.length, 0)
    if (total > FLOOD_BATCH) {
      this.writePiece()
      return
    }
    const batch = this.queued
    this.queued = []
    this.writing = true
    this.write(this.colour(joined(batch.map((entry) => entry.bytes))), () => {
      for (const entry of batch) entry.resolve()
      this.writing = false
      this.writeNextFrame()
    })
  }

  // The next piece of a flood, uncoloured. What is queued once it is parsed
  // follows at once: waiting for a frame would leave the emulator idle with a
  // backlog in hand.
  writePiece() {
    const parts = []
    const settled = []
    let length = 0
    while (this.queued.length > 0 && length < FLOOD_PIECE) {
      const entry = this.queued[0]
      const room = FLOOD_PIECE - length
      if (entry.bytes.length > room) {
        // The rest stays first in the queue; the output settles with it.
        parts.push(entry.bytes.subarray(0, room))
        entry.bytes = entry.bytes.subarray(room)
        length = FLOOD_PIECE
        break
      }
      parts.push(entry.bytes)
      length += entry.bytes.length
      settled.push(this.queued.shift())
    }
    const on = this.highlighter.enabled
    this.highlighter.enabled = false
    const text = this.colour(joined(parts))
    this.highlighter.enabled = on
    this.writing = true
    this.write(text, () => {
      for (const entry of settled) entry.resolve()
      this.writing = false
      if (this.queued.length > 0) this.writeQueued()
    })
  }

  // The highlighter's text for `bytes`; should it fail, the bytes as they are
  // (it starts afresh): colouring is never worth losing output.
  colour(bytes) {
    try {
      return this.highlighter.write(bytes)
    } catch {
      const enabled = this.highlighter.enabled
      this.highlighter = new TerminalHighlighter()
      this.highlighter.enabled = enabled
      return new TextDecoder().decode(bytes)
    }
  }

  // Writes to the emulator; `done` runs once it has taken the text, also
  // when it refused it (a throw), so that the output after it still flows.
  write(text, done) {
    let settled = false
    const once = () => {
      if (settled) return
      settled = true
      done()
    }
    try {
      this.emulator.write(text, once)
    } catch {
      once()
    }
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
