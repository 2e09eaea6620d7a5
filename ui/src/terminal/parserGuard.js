// No output may stop the output after it from being drawn. The emulator
// parses what it was given in one loop; a handler of it that throws (its own
// fault, or one of how it was built) would leave the rest of the queue, and
// every later write, waiting for good, their callbacks never called: the
// screen would freeze, and the core, waiting for the acknowledgement of what
// it sent, would stop reading. So each chunk's parsing is guarded: a chunk
// whose parsing throws ends where it threw, the parser starts afresh, the
// screen is drawn again, and the next chunk is parsed as usual.
//
// The guard wraps the emulator's write loop, which its public interface does
// not reach; `guardParsing` answers false where the emulator's insides are
// not as expected (a test holds it to true for the emulator we ship).
export function guardParsing(emulator, onError = reportOnce()) {
  const core = emulator._core
  const buffer = core?._writeBuffer
  const parser = core?._inputHandler?._parser
  if (typeof buffer?._action !== 'function' || typeof parser?.reset !== 'function') return false
  const parse = buffer._action
  buffer._action = (data, promiseResult) => {
    try {
      return parse(data, promiseResult)
    } catch (error) {
      parser.reset()
      emulator.refresh(0, emulator.rows - 1)
      onError(error)
      return undefined
    }
  }
  return true
}

// The console hears of the first fault of a terminal, not of every chunk.
function reportOnce() {
  let told = false
  return (error) => {
    if (told) return
    told = true
    console.error('terminal: output the emulator could not handle was skipped', error)
  }
}
