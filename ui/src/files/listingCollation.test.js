import { describe, expect, it } from 'vitest'
import { collatedOrder, collatedOrderNow, sortKeys } from './listingCollation.js'

// A seeded generator, so that a failure repeats.
function names(count, parts, seed = 11) {
  const next = () => (seed = (seed * 48271) % 2147483647)
  return Array.from({ length: count }, () => {
    let name = ''
    for (let n = next() % 5; n >= 0; n--) name += parts[next() % parts.length]
    return name
  })
}
const sign = (n) => Math.sign(n) || 0

// Characters that collators weigh apart from their code: case, punctuation
// around the digits, runs of digits with leading zeros, a blank.
const ASCII_PARTS = [
  'a',
  'A',
  'b',
  'B',
  'z',
  'Z',
  '0',
  '00',
  '1',
  '9',
  '10',
  '010',
  '-',
  '_',
  '.',
  ' ',
  '~',
  ':',
  '[',
  '@',
  'x2',
]

describe('sort keys', () => {
  const compareKeys = (a, b) => (a < b ? -1 : a > b ? 1 : 0)

  it.each([
    ['en', { numeric: true, sensitivity: 'base' }],
    ['en', {}],
    ['en-US-u-va-posix', { numeric: true, sensitivity: 'base' }],
    ['en-US-u-va-posix', {}],
    ['de', { numeric: true, sensitivity: 'base' }],
    ['de', { sensitivity: 'accent' }],
  ])('of names of printable ASCII compare as the collator %s %j compares the names', (locale, options) => {
    const collator = new Intl.Collator(locale, options)
    const keyOf = sortKeys(collator)
    expect(keyOf).not.toBeNull()
    const list = names(3000, ASCII_PARTS)
    const disagreeing = []
    for (let i = 1; i < list.length; i++) {
      const [a, b] = [list[i - 1], list[i]]
      if (compareKeys(keyOf(a), keyOf(b)) !== sign(collator.compare(a, b))) disagreeing.push([a, b])
    }
    expect(disagreeing.slice(0, 5)).toEqual([])
  })

  it('are not made for a name with a character outside printable ASCII', () => {
    const keyOf = sortKeys(new Intl.Collator('en', { numeric: true, sensitivity: 'base' }))
    for (const name of ['é', 'a\u0301', 'a\tb', 'a\u200b', 'x\u00a01', '١٢']) expect(keyOf(name), name).toBeNull()
    expect(keyOf('')).toBe('')
  })

  it('are not offered for options beyond them', () => {
    expect(sortKeys(new Intl.Collator('en', { ignorePunctuation: true }))).toBeNull()
    expect(sortKeys(new Intl.Collator('en', { numeric: true }))).toBeNull()
  })
})

describe('a collated order', () => {
  const entriesOf = (list) => list.map((name, i) => ({ name, i }))
  const expectedOrder = (list, collator) => [...list].sort((a, b) => collator.compare(a, b))
  const placesHold = (order, collator) =>
    order.every(
      (entry, i) =>
        i === 0 || (collator.compare(order[i - 1].name, entry.name) === 0) === (order[i - 1].place === entry.place),
    )
  const paced = (list, collator) =>
    collatedOrder(entriesOf(list), collator, (entry) => entry.name, 'place', {
      sort: async (items, compare) => items.slice().sort(compare),
      pace: async () => {},
    })

  it.each([
    // Czech sorts "ch" as one letter after "h": the table cannot know.
    ['cs', ['cha', 'ha', 'ia', 'ca', 'Cha', 'hb', 'chb', 'c', 'h', 'ch']],
    ['en', ['e', 'é', 'E', 'ë', 'f', 'z', 'Ä', 'a', 'a\tb', 'ab', 'x01', 'x1', 'x\u00a01', '١٢', '12', '9']],
    ['en', names(2000, [...ASCII_PARTS, 'é', 'ß', 'ss', '\u0301', '\t', '٣'])],
  ])('sorts as the collator %s does, whether its table holds or not', async (locale, list) => {
    for (const options of [{ numeric: true, sensitivity: 'base' }, {}]) {
      const collator = new Intl.Collator(locale, options)
      const expected = expectedOrder(list, collator)
      for (const order of [
        collatedOrderNow(entriesOf(list), collator, (entry) => entry.name, 'place'),
        await paced(list, collator),
      ]) {
        expect(order.map((entry) => entry.name).every((name, i) => collator.compare(name, expected[i]) === 0)).toBe(
          true,
        )
        expect(placesHold(order, collator)).toBe(true)
        expect(order).toHaveLength(list.length)
      }
    }
  })
})
