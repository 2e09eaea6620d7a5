// Each line that scrolls the screen tells the emulator's listeners at once
// (its viewport and scroll bar, the rows to draw again, the public onScroll),
// and a flood scrolls hundreds of thousands of lines a second: in `yes`, the
// telling costs about as much as the scrolling itself. While a chunk of
// output is parsed, its scrolls are told once, at its end, with the last
// position and the rows of every scroll region it scrolled; outside parsing
// (the user's own scrolling) each is told as it happens.
//
// Each line feed is told too, to the public onLineFeed through one more
// event: while nobody listens there (a screen reader's support does), the
// line feeds are not told at all.
//
// Like the parser's guard, this reaches the emulator's insides, which its
// public interface does not: `coalesceScrolls` answers false where they are
// not as expected, and the emulator then tells every scroll as before (a test
// holds it to true for the emulator we ship).
export function coalesceScrolls(emulator) {
  const core = emulator._core
  const bufferService = core?._bufferService
  const scrolled = bufferService?._onScroll
  const writes = core?._writeBuffer
  const lineFed = core?._inputHandler?._onLineFeed
  const publicLineFeed = core?._onLineFeed
  if (
    typeof scrolled?.fire !== 'function' ||
    typeof writes?._action !== 'function' ||
    typeof lineFed?.fire !== 'function' ||
    typeof publicLineFeed?.hasListeners !== 'function' ||
    !bufferService.buffer
  )
    return false

  const feed = lineFed.fire.bind(lineFed)
  lineFed.fire = () => {
    if (publicLineFeed.hasListeners()) feed()
  }

  const tell = scrolled.fire.bind(scrolled)
  let parsing = false
  let held = null // { position, top, bottom } of the scrolls of the chunk being parsed
  scrolled.fire = (position) => {
    if (!parsing) return tell(position)
    const { scrollTop, scrollBottom } = bufferService.buffer
    if (held === null) held = { position, top: scrollTop, bottom: scrollBottom }
    else {
      held.position = position
      if (scrollTop < held.top) held.top = scrollTop
      if (scrollBottom > held.bottom) held.bottom = scrollBottom
    }
  }

  const parse = writes._action
  writes._action = (data, promiseResult) => {
    parsing = true
    try {
      return parse(data, promiseResult)
    } finally {
      parsing = false
      if (held !== null) {
        const { position, top, bottom } = held
        held = null
        tell(position)
        // The rows the scrolls moved, on screen: the chunk's own drawing
        // request is made before this, and the scroll's listener marks only
        // the region that stands now, which may have changed within it.
        const { ybase, ydisp } = bufferService.buffer
        const shown = ybase - ydisp
        if (top + shown < emulator.rows) emulator.refresh(top + shown, Math.min(bottom + shown, emulator.rows - 1))
      }
    }
  }
  return true
}
