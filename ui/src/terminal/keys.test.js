import { describe, it, expect } from 'vitest'
import { terminalKeyAction } from './keys.js'

const press = (key, mods = {}, type = 'keydown') => ({
  type,
  key,
  ctrlKey: false,
  shiftKey: false,
  metaKey: false,
  ...mods,
})

describe('terminalKeyAction', () => {
  it('sorts keys into copy, paste, application shortcuts and the emulator', () => {
    const cases = [
      [press('c', { metaKey: true }), true, 'copy'],
      [press('C', { ctrlKey: true, shiftKey: true }), true, 'copy'],
      [press('c', { metaKey: true }), false, null],
      [press('c', { ctrlKey: true }), true, null], // Ctrl+C is the shell's interrupt
      [press('V', { ctrlKey: true, shiftKey: true }), false, 'paste'],
      [press('v', { metaKey: true }), false, 'paste'],
      [press('v', { ctrlKey: true }), false, null],
      [press('t', { metaKey: true }), false, 'app'],
      [press('w', { metaKey: true }), false, 'app'],
      [press('T', { metaKey: true, shiftKey: true }), false, 'app'],
      [press('3', { metaKey: true }), false, 'app'],
      [press('0', { metaKey: true }), false, null],
      [press('T', { ctrlKey: true, shiftKey: true }), false, 'app'],
      [press('w', { ctrlKey: true }), false, null],
      [press('c', { metaKey: true }, 'keyup'), true, null],
      [press('a'), false, null],
    ]
    for (const [event, selection, expected] of cases) {
      expect(terminalKeyAction(event, selection), JSON.stringify({ event, selection })).toBe(expected)
    }
  })
})
