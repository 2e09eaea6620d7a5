// A growing log drawn into an element: each chunk colours and appends only
// what is new. Complete lines are drawn once; the unfinished last line (which
// a carriage return may still overwrite) is drawn again with each chunk. A
// text that is the previous one cut at its start and grown at its end (a long
// log keeping its tail) drops what was cut; any other text is drawn afresh.
//
// Complete lines go into blocks of about BLOCK_SIZE characters: appending to
// the last block leaves the others' layout alone, and cutting the start of
// the log removes whole blocks.
import { colourSegments, eraseOverwritten, newColourState, plainTextLimit, stripAnsi } from '../highlight.js'

export const BLOCK_SIZE = 16384

function appendSegments(parent, segments) {
  const document = parent.ownerDocument
  const fragment = document.createDocumentFragment()
  for (const segment of segments) {
    if (!segment.c) {
      fragment.appendChild(document.createTextNode(segment.t))
      continue
    }
    const span = document.createElement('span')
    span.className = segment.c
    span.textContent = segment.t
    fragment.appendChild(span)
  }
  parent.appendChild(fragment)
}

// How many characters at the start of `old` were cut off to give `next`
// (whose start is the rest of `old`), or -1 when it is not so. The text
// searched for reaches past the first line feed: in output that repeats a
// character for a long stretch, a piece of the stretch alone would match
// almost everywhere.
const PROBE = 64
const PROBE_TRIES = 8
const LONGEST_PROBE = 65536
function cutLength(old, next) {
  const lineEnd = next.indexOf('\n') + 1
  const probe = next.slice(0, lineEnd > 0 && lineEnd <= LONGEST_PROBE ? lineEnd + PROBE : PROBE)
  let at = Math.max(1, old.length - next.length)
  for (let tries = 0; tries < PROBE_TRIES; tries++, at++) {
    at = old.indexOf(probe, at)
    if (at < 0) break
    if (next.startsWith(old.slice(at))) return at
  }
  // The kept part may be shorter than the probe.
  for (let at = Math.max(1, old.length - PROBE + 1); at < old.length; at++)
    if (next.startsWith(old.slice(at))) return at
  return -1
}

export function createLogView(element) {
  const document = element.ownerDocument
  let body
  let tail
  let blocks // { el, start, end } in offsets of `text`, complete lines only
  let text = ''
  let drawn = 0 // characters of `text` drawn as complete lines
  let state

  function reset() {
    element.replaceChildren()
    body = document.createElement('span')
    tail = document.createElement('span')
    element.append(body, tail)
    blocks = []
    text = ''
    drawn = 0
    state = newColourState()
  }

  // Past the limit the rest is drawn as plain text: colouring and drawing
  // hundreds of thousands of pieces would cost more than they show.
  const segmentsOf = (piece, carried) => {
    const clean = eraseOverwritten(piece)
    return drawn + clean.length > plainTextLimit ? [{ t: stripAnsi(clean), c: null }] : colourSegments(clean, carried)
  }

  function newBlock(start) {
    const el = document.createElement('span')
    el.className = 'log-block'
    body.appendChild(el)
    const block = { el, start, end: start }
    blocks.push(block)
    return block
  }

  // Complete lines from `drawn` to `end`, filling the last block up to its
  // size at a line's end before starting the next: the same blocks however
  // the text arrived.
  function drawLines(end) {
    while (drawn < end) {
      const last = blocks.at(-1)
      const block = last && last.end - last.start < BLOCK_SIZE ? last : newBlock(drawn)
      const lineEnd = text.indexOf('\n', block.start + BLOCK_SIZE - 1) + 1
      const stop = lineEnd > 0 && lineEnd < end ? lineEnd : end
      appendSegments(block.el, segmentsOf(text.slice(drawn, stop), state))
      drawn = stop
      block.end = stop
    }
  }

  // Drops the first `cut` characters: whole blocks go, a block cut in two is
  // drawn again from the cut.
  function dropStart(cut) {
    while (blocks.length && blocks[0].end <= cut) blocks.shift().el.remove()
    const first = blocks[0]
    if (first && first.start < cut) {
      first.el.replaceChildren()
      appendSegments(first.el, segmentsOf(text.slice(cut, first.end), newColourState()))
    }
    for (const block of blocks) {
      block.start = Math.max(block.start, cut) - cut
      block.end -= cut
    }
    drawn -= cut
  }

  function update(next) {
    if (body && !next.startsWith(text)) {
      const cut = cutLength(text, next)
      if (cut < 0 || cut > drawn) reset()
      else dropStart(cut)
    }
    if (!body) reset()
    text = next
    const end = next.lastIndexOf('\n') + 1
    if (end > drawn) drawLines(end)
    tail.replaceChildren()
    appendSegments(tail, segmentsOf(next.slice(drawn), { ...state }))
  }

  reset()
  return { update }
}
