import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest'
import { CursorBlink } from './cursorBlink.js'

describe('CursorBlink', () => {
  beforeEach(() => vi.useFakeTimers())
  afterEach(() => vi.useRealTimers())

  test('blinks on activity and stands still after the idle time, each switch once', () => {
    const switches = []
    const blink = new CursorBlink((on) => switches.push(on), 1000)
    blink.activity()
    vi.advanceTimersByTime(600)
    blink.activity() // keeps blinking, no second switch
    vi.advanceTimersByTime(600)
    expect(switches).toEqual([true])
    vi.advanceTimersByTime(400)
    expect(switches).toEqual([true, false])
    blink.activity()
    expect(switches).toEqual([true, false, true])
    blink.stop()
    vi.advanceTimersByTime(5000)
    expect(switches).toEqual([true, false, true])
  })
})
