import { describe, expect, it } from 'vitest'
import { filterRows, nextSort, sortRows, visibleRange } from './dataTable.js'

const rows = [
  { pid: 10, name: 'sshd', user: 'root', cpu: 0.5 },
  { pid: 2, name: 'kthreadd', user: 'root', cpu: 0 },
  { pid: 300, name: 'nginx', user: 'www-data', cpu: 12 },
  { pid: 41, name: 'Node', user: '', cpu: 3 },
]
const columns = [
  { key: 'pid', label: 'PID' },
  { key: 'name', label: 'Name' },
  { key: 'user', label: 'User' },
  { key: 'cpu', label: 'CPU', text: (row) => `${row.cpu}%` },
]
const col = (key) => columns.find((c) => c.key === key)
const pids = (list) => list.map((row) => row.pid)

describe('sorting', () => {
  it.each([
    ['pid', 1, [2, 10, 41, 300]],
    ['pid', -1, [300, 41, 10, 2]],
    ['cpu', -1, [300, 41, 10, 2]],
    ['name', 1, [2, 300, 41, 10]], // case-insensitive
    ['user', 1, [10, 2, 300, 41]], // a missing value goes last, equal rows keep their order
    ['user', -1, [300, 10, 2, 41]],
  ])('%s direction %i', (key, dir, expected) => {
    expect(pids(sortRows(rows, col(key), dir))).toEqual(expected)
  })

  it('compares numbers inside texts by value', () => {
    const list = [{ n: 'sda10' }, { n: 'sda2' }, { n: 'sda1' }]
    expect(sortRows(list, { key: 'n' }).map((r) => r.n)).toEqual(['sda1', 'sda2', 'sda10'])
  })

  it('sorts 10,000 rows without changing the input', () => {
    const many = Array.from({ length: 10000 }, (_, i) => ({ pid: (i * 7919) % 10000 }))
    const sorted = sortRows(many, col('pid'), 1)
    expect(pids(sorted.slice(0, 3))).toEqual([0, 1, 2])
    expect(many[1].pid).toBe(7919)
  })
})

describe('filtering', () => {
  it.each([
    ['', [10, 2, 300, 41]],
    ['NGINX', [300]],
    ['root ssh', [10]], // every word, in any column
    ['12%', [300]], // the displayed text
    ['nothing', []],
  ])('%j', (query, expected) => {
    expect(pids(filterRows(rows, query, columns))).toEqual(expected)
  })

  it('skips columns that opt out', () => {
    expect(filterRows(rows, 'root', [{ key: 'user', filter: false }])).toEqual([])
  })
})

describe('the rows on screen', () => {
  it.each([
    [0, 280, 28, 10000, { first: 0, last: 18 }],
    [2800, 280, 28, 10000, { first: 92, last: 118 }],
    [279900, 280, 28, 10000, { first: 9988, last: 10000 }],
    [0, 280, 28, 3, { first: 0, last: 3 }],
    [0, 280, 28, 0, { first: 0, last: 0 }],
  ])('scrolled to %i', (top, height, rowHeight, count, range) => {
    expect(visibleRange(top, height, rowHeight, count)).toEqual(range)
  })

  it('a header click turns the same column round and starts another in its default direction', () => {
    expect(nextSort({ key: 'cpu', dir: -1 }, { key: 'cpu' })).toEqual({ key: 'cpu', dir: 1 })
    expect(nextSort({ key: 'cpu', dir: -1 }, { key: 'name' })).toEqual({ key: 'name', dir: 1 })
    expect(nextSort(null, { key: 'mem', defaultDir: -1 })).toEqual({ key: 'mem', dir: -1 })
  })
})
