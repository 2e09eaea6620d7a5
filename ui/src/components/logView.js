// A growing log drawn into an element: each chunk colours and appends only
// what is new. Complete lines are drawn once; the unfinished last line (which
// a carriage return may still overwrite) is drawn again with each chunk. A
// text that is not the previous one with more at its end is drawn afresh.
import { colourSegments, eraseOverwritten, newColourState, plainTextLimit, stripAnsi } from '../highlight.js'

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

export function createLogView(element) {
  const document = element.ownerDocument
  let body
  let tail
  let text = ''
  let drawn = 0 // characters of `text` drawn as complete lines
  let state

  function reset() {
    element.replaceChildren()
    body = document.createElement('span')
    tail = document.createElement('span')
    element.append(body, tail)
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

  function update(next) {
    if (!body || next.length < text.length || !next.startsWith(text)) reset()
    text = next
    const end = next.lastIndexOf('\n') + 1
    if (end > drawn) {
      appendSegments(body, segmentsOf(next.slice(drawn, end), state))
      drawn = end
    }
    tail.replaceChildren()
    appendSegments(tail, segmentsOf(next.slice(drawn), { ...state }))
  }

  reset()
  return { update }
}
