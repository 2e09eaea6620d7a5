// The cursor blinks while the terminal is in use and stands still once
// nothing has happened in it for a while, as the desktop's own text cursors
// do: a blinking cursor redraws the emulator twice a second, and an idle
// terminal should cost nothing.
export const BLINK_IDLE_MS = 10000

export class CursorBlink {
  // setBlink(on): switches the emulator's blinking.
  constructor(setBlink, idleMs = BLINK_IDLE_MS) {
    this.setBlink = setBlink
    this.idleMs = idleMs
    this.blinking = false
    this.timer = null
  }

  // Input, output or focus: blink again, for a while.
  activity() {
    if (!this.blinking) {
      this.blinking = true
      this.setBlink(true)
    }
    clearTimeout(this.timer)
    this.timer = setTimeout(() => {
      this.timer = null
      this.blinking = false
      this.setBlink(false)
    }, this.idleMs)
  }

  stop() {
    clearTimeout(this.timer)
    this.timer = null
  }
}
