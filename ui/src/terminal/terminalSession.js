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

// A flood's batch reaches the emulator in pieces of about this many
// characters. The emulator parses a whole piece in one go and yields to the
// page between pieces: keys (Ctrl+C) get a turn within a piece's time, and a
// frame is drawn at most once a piece, not once for every few milliseconds of
// parsing, so that a backlog is parsed with few intermediate frames. Each
// piece's bytes are settled once it is parsed: the core sends more while the
// rest of the batch is still being parsed.
export const WRITE_PIECE = 256 * 1024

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
    const batch = this.queued
    this.queued = []
    if (batch.length === 0) return
    this.writing = true
    const total = batch.reduce((sum, entry) => sum + entry.bytes.length, 0)
    const flood = total > FLOOD_BATCH
    // What came during a flood's pieces is written at once: waiting for a
    // frame would leave the emulator idle with a backlog in hand.
    const done = () => {
      this.writing = false
      if (flood && this.queued.length > 0) this.writeQueued()
      else this.writeNextFrame()
    }
    if (!flood) {
      const text = this.colour(joined(batch.map((entry) => entry.bytes)))
      this.write(text, () => {
        for (const entry of batch) entry.resolve()
        done()
      })
      return
    }
    this.writeFlood(batch, done)
  }

  // A flood, uncoloured, in pieces; each settles the entries that end in it.
  writeFlood(batch, done) {
    const highlighter = this.highlighter
    const on = highlighter.enabled
    highlighter.enabled = false
    let parts = []
    let length = 0
    let settles = []
    const flush = (last) => {
      const text = parts.join('')
      const settled = settles
      parts = []
      length = 0
      settles = []
      this.write(text, () => {
        for (const entry of settled) entry.resolve()
        if (last) done()
      })
    }
    batch.forEach((entry, index) => {
      let text = this.colour(entry.bytes)
      while (length + text.length > WRITE_PIECE) {
        const room = WRITE_PIECE - length
        parts.push(text.slice(0, room))
        length = WRITE_PIECE
        text = text.slice(room)
        flush(false)
      }
      parts.push(text)
      length += text.length
      settles.push(entry)
      if (length >= WRITE_PIECE || index === batch.length - 1) flush(index === batch.length - 1)
    })
    this.highlighter.enabled = on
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
