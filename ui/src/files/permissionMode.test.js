import { expect, it } from 'vitest'
import { cleanModeText, initialModeText, modeBit, modeValid, modeValue, toggleModeBit } from './permissionMode.js'

const ticked = (text) =>
  [0, 1, 2].map((row) => [0, 1, 2].map((column) => Boolean(modeValue(text) & modeBit(row, column))))

it('755 ticks read, write and execute for the owner and read and execute for the rest', () => {
  expect(ticked('755')).toEqual([
    [true, true, true],
    [true, false, true],
    [true, false, true],
  ])
})

it.each([
  ['75', false],
  ['0644', true],
  ['644', true],
  ['4755', true],
  ['', false],
  ['64a', false],
])('%j is valid: %s', (text, valid) => {
  expect(modeValid(text)).toBe(valid)
})

it('keeps only octal digits, at most four', () => {
  expect(cleanModeText('7a5x5')).toBe('755')
  expect(cleanModeText('89')).toBe('')
  expect(cleanModeText('012345')).toBe('0123')
})

it('starts from the mode padded to three and cut to four digits', () => {
  expect(initialModeText('5')).toBe('005')
  expect(initialModeText('644')).toBe('644')
  expect(initialModeText('104755')).toBe('4755')
})

it('a click flips one bit and keeps the special bits', () => {
  expect(toggleModeBit('4755', 2, 2)).toBe('4754')
  expect(toggleModeBit('644', 0, 2)).toBe('744')
  expect(toggleModeBit('001', 2, 2)).toBe('000')
})
