import { describe, it, expect } from 'vitest'
import { loadHighlight, saveHighlight, HIGHLIGHT_KEY } from './highlightSetting.js'

const memoryStorage = (value) => {
  const items = new Map(value === undefined ? [] : [[HIGHLIGHT_KEY, value]])
  return { getItem: (k) => (items.has(k) ? items.get(k) : null), setItem: (k, v) => items.set(k, String(v)) }
}

describe('highlight setting', () => {
  it('reads only "0" as off', () => {
    const cases = [
      [undefined, true],
      ['1', true],
      ['0', false],
      ['false', true],
      ['', true],
    ]
    for (const [stored, on] of cases) expect(loadHighlight(memoryStorage(stored)), String(stored)).toBe(on)
  })

  it('writes the switch back and survives a storage that refuses', () => {
    const storage = memoryStorage()
    saveHighlight(false, storage)
    expect(storage.getItem(HIGHLIGHT_KEY)).toBe('0')
    saveHighlight(true, storage)
    expect(storage.getItem(HIGHLIGHT_KEY)).toBe('1')
    const broken = {
      getItem: () => {
        throw new Error('denied')
      },
      setItem: () => {
        throw new Error('denied')
      },
    }
    expect(loadHighlight(broken)).toBe(true)
    expect(() => saveHighlight(false, broken)).not.toThrow()
  })
})
