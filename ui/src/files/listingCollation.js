// A collator's order of names, at a fraction of its cost. Comparing two
// names through Intl.Collator is the dear step of sorting a large folder (a
// hundred thousand names take well over a million comparisons). A name of
// printable ASCII is given a sort key instead, once: each character's weight
// read from the collator itself, at its first level (characters equal but
// for case share a weight), digit runs by their value where the collator
// compares numbers, and the case of each character after all of that where
// it counts case. Two keys compare as plain strings, which costs next to
// nothing. A name without a key (it holds other characters) is compared by
// the collator.
//
// The weights stand for the collator only where its rules are those of
// single characters: a locale that joins letters (Czech "ch") breaks them.
// So the order found is always checked by the collator itself along
// neighbouring names, and sorted by the collator alone where the two differ.

const FIRST = 0x20
const LAST = 0x7e
const ZERO = 0x30
const NINE = 0x39
const isDigit = (code) => code >= ZERO && code <= NINE
// Key characters start above this one, which parts a key's levels: a name
// that is the start of another comes first at every level.
const LEVEL_END = 1

// Each printable character's rank under `collator` from LEVEL_END + 1 on,
// characters it holds equal sharing one.
function ranks(collator) {
  const sorted = []
  for (let code = FIRST; code <= LAST; code++) sorted.push(String.fromCharCode(code))
  sorted.sort((a, b) => collator.compare(a, b))
  const rank = new Uint16Array(LAST + 1)
  let at = LEVEL_END + 1
  sorted.forEach((char, i) => {
    if (i > 0 && collator.compare(sorted[i - 1], char) !== 0) at++
    rank[char.charCodeAt(0)] = at
  })
  return rank
}

// The sort key of a name under `collator`, null for a name it cannot weigh;
// or null in place of the function when the collator's options are beyond it.
export function sortKeys(collator) {
  const options = collator.resolvedOptions()
  if (options.ignorePunctuation) return null
  const caseCounts = options.sensitivity === 'case' || options.sensitivity === 'variant'
  // Numbers and case together: whether "01" and "1" differ by case is the
  // collator's own business.
  if (options.numeric && caseCounts) return null
  // Numbers weigh where the collator puts them, which may not be where it
  // puts the digits as characters.
  const weight = ranks(
    new Intl.Collator(options.locale, {
      usage: options.usage,
      sensitivity: 'base',
      numeric: options.numeric,
      caseFirst: options.caseFirst,
    }),
  )
  const full = ranks(collator)
  const numeric = options.numeric
  if (numeric) {
    // A number weighs as the digits do; no other character may fall among them.
    for (let code = ZERO + 1; code <= NINE; code++) if (weight[code] !== weight[code - 1] + 1) return null
    for (let code = FIRST; code <= LAST; code++)
      if (!isDigit(code) && weight[code] >= weight[ZERO] && weight[code] <= weight[NINE]) return null
  }
  const codes = []
  return (name) => {
    codes.length = 0
    const length = name.length
    for (let i = 0; i < length; i++) {
      const code = name.charCodeAt(i)
      if (code < FIRST || code > LAST) return null
      if (numeric && isDigit(code)) {
        // A number: the digits' weight, how many digits it has past its
        // leading zeros, then those digits, so that the longer is the larger.
        let start = i
        while (start < length && name.charCodeAt(start) === ZERO) start++
        let end = start
        while (end < length && isDigit(name.charCodeAt(end))) end++
        codes.push(weight[ZERO], LEVEL_END + 1 + end - start)
        for (let at = start; at < end; at++) codes.push(name.charCodeAt(at))
        i = end - 1
        continue
      }
      codes.push(weight[code])
    }
    if (caseCounts) {
      codes.push(LEVEL_END)
      for (let i = 0; i < length; i++) codes.push(full[name.charCodeAt(i)])
    }
    return String.fromCharCode.apply(null, codes)
  }
}

const keyMakers = new WeakMap()

function keyMaker(collator) {
  if (!keyMakers.has(collator)) keyMakers.set(collator, sortKeys(collator))
  return keyMakers.get(collator)
}

// Gives each item of `order` its place in `field`: its index, shared by the
// names the collator holds equal. Answers false where two neighbours are out
// of the collator's order; yields now and then.
function* placing(order, collator, nameOf, field) {
  for (let i = 0; i < order.length; i++) {
    const compared = i > 0 ? collator.compare(nameOf(order[i - 1]), nameOf(order[i])) : -1
    if (compared > 0) return false
    order[i][field] = compared === 0 ? order[i - 1][field] : i
    if (i % 2048 === 2047) yield
  }
  return true
}

// Sorting by keys, in steps: each yield lets the caller pace the work.
function* sortingByKeys(items, collator, nameOf, makeKey, sort) {
  const keyed = new Array(items.length)
  for (let i = 0; i < items.length; i++) {
    const name = nameOf(items[i])
    keyed[i] = { key: makeKey(name), name, item: items[i] }
    if (i % 4096 === 4095) yield
  }
  const sorted = yield sort(keyed, (a, b) => {
    if (a.key === null || b.key === null) return collator.compare(a.name, b.name)
    return a.key < b.key ? -1 : a.key > b.key ? 1 : 0
  })
  return sorted.map((entry) => entry.item)
}

// `items` sorted in the order of `collator` on `nameOf(item)`, each given
// its place in `field`. `sort(items, compare)` answers the sorted items, or
// a promise of them where it paces its own work; `pace` is awaited between
// the other steps.
export async function collatedOrder(items, collator, nameOf, field, { sort, pace }) {
  const run = async (steps) => {
    let step = steps.next()
    while (!step.done) {
      const value = step.value === undefined ? await pace() : await step.value
      step = steps.next(value)
    }
    return step.value
  }
  const makeKey = keyMaker(collator)
  if (makeKey) {
    const order = await run(sortingByKeys(items, collator, nameOf, makeKey, sort))
    if (await run(placing(order, collator, nameOf, field))) return order
    // The weights are wrong for this collator: never again.
    keyMakers.set(collator, null)
  }
  const order = await sort(items, (a, b) => collator.compare(nameOf(a), nameOf(b)))
  await run(placing(order, collator, nameOf, field))
  return order
}

// The same at once, for few items.
export function collatedOrderNow(items, collator, nameOf, field) {
  const run = (steps) => {
    let step = steps.next()
    while (!step.done) step = steps.next(step.value)
    return step.value
  }
  const sort = (list, compare) => list.slice().sort(compare)
  const makeKey = keyMaker(collator)
  if (makeKey) {
    const order = run(sortingByKeys(items, collator, nameOf, makeKey, sort))
    if (run(placing(order, collator, nameOf, field))) return order
    keyMakers.set(collator, null)
  }
  const order = sort(items, (a, b) => collator.compare(nameOf(a), nameOf(b)))
  run(placing(order, collator, nameOf, field))
  return order
}
