import { describe, it, expect } from 'vitest'
import {
  shellQuote,
  shellJoin,
  bytesToBase64,
  base64ToBytes,
  toBytes,
  newId,
  formatBytes,
  formatDate,
  formatDuration,
  randomPassword,
  errorText,
  parseJsonLines,
  joinPath,
  dirname,
  basename,
} from './utils.js'

describe('shellQuote', () => {
  it.each([
    ["a'b", "'a'\\''b'"],
    ['', "''"],
    [5, "'5'"],
    ['$(rm -rf /) `x` $HOME', "'$(rm -rf /) `x` $HOME'"],
    ["''", "''\\'''\\'''"],
  ])('quotes %j as %s', (value, quoted) => {
    expect(shellQuote(value)).toBe(quoted)
  })

  it('joins quoted words with one space', () => {
    expect(shellJoin(['ls', '-la', "it's here"])).toBe("'ls' '-la' 'it'\\''s here'")
  })
})

describe('Base64', () => {
  it('encodes 100,000 bytes exactly as one piece would', () => {
    const bytes = new Uint8Array(100000)
    for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 7919) & 0xff
    const whole = btoa(Array.from(bytes, (b) => String.fromCharCode(b)).join(''))
    expect(bytesToBase64(bytes)).toBe(whole)
    expect(base64ToBytes(whole)).toEqual(bytes)
  })

  it.each([
    [[], ''],
    [[0], 'AA=='],
    [[0xff, 0xfe], '//4='],
    [[104, 105, 10], 'aGkK'],
  ])('encodes %j with padding as %j', (list, text) => {
    expect(bytesToBase64(Uint8Array.from(list))).toBe(text)
    expect(Array.from(base64ToBytes(text))).toEqual(list)
  })

  it('fails on text that is not Base64', () => {
    expect(() => base64ToBytes('not base64!')).toThrow()
  })
})

describe('toBytes', () => {
  const same = new Uint8Array([1, 2, 3])
  it.each([
    ['a byte array', same, [1, 2, 3]],
    ['an ArrayBuffer', new Uint8Array([4, 5]).buffer, [4, 5]],
    ['an array of numbers', [6, 7, 255], [6, 7, 255]],
    ['a text as UTF-8', 'é', [0xc3, 0xa9]],
    ['null', null, []],
    ['an object', { a: 1 }, []],
  ])('turns %s into bytes', (_name, input, expected) => {
    const bytes = toBytes(input)
    expect(bytes).toBeInstanceOf(Uint8Array)
    expect(Array.from(bytes)).toEqual(expected)
  })

  it('uses a byte array unchanged', () => {
    expect(toBytes(same)).toBe(same)
  })
})

describe('newId', () => {
  it('is a lower-case hyphenated UUID, different each time', () => {
    const id = newId()
    expect(id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/)
    expect(newId()).not.toBe(id)
  })
})

describe('formatBytes', () => {
  it.each([
    [0, undefined, '0 B'],
    [1023, undefined, '1023 B'],
    [1.5, undefined, '1.5 B'],
    [1024, undefined, '1.0 KB'],
    [1536, undefined, '1.5 KB'],
    [1048576, undefined, '1.0 MB'],
    [1536, 0, '2 KB'],
    [1234567, 2, '1.18 MB'],
    [5 * 1024 ** 4, undefined, '5.0 TB'],
    [2048 * 1024 ** 5, undefined, '2048.0 PB'],
    [null, undefined, '—'],
    [undefined, undefined, '—'],
    ['12', undefined, '—'],
    [NaN, undefined, '—'],
  ])('formatBytes(%j, %j) = %s', (n, d, text) => {
    expect(formatBytes(n, d)).toBe(text)
  })
})

describe('formatDate', () => {
  it.each([[0], [null], [undefined]])('gives a dash for %j', (s) => {
    expect(formatDate(s)).toBe('—')
  })

  it('writes local time with two-digit fields', () => {
    const local = new Date(2024, 0, 5, 7, 3, 59)
    expect(formatDate(local.getTime() / 1000)).toBe('2024-01-05 07:03')
  })
})

describe('formatDuration', () => {
  it.each([
    [0, '0s'],
    [59, '59s'],
    [59.9, '59s'],
    [60, '1m 0s'],
    [125, '2m 5s'],
    [3600, '1h 0m'],
    [3725, '1h 2m'],
    [86400, '1d 0h'],
    [90061, '1d 1h'],
    [-1, '—'],
    [Infinity, '—'],
    [NaN, '—'],
    [null, '—'],
  ])('formatDuration(%j) = %s', (s, text) => {
    expect(formatDuration(s)).toBe(text)
  })
})

describe('randomPassword', () => {
  it('has 20 characters by default, none that read alike', () => {
    for (let i = 0; i < 50; i++) {
      const password = randomPassword()
      expect(password).toHaveLength(20)
      expect(password).toMatch(/^[A-HJ-NP-Za-km-z2-9]+$/)
    }
  })

  it('takes the length asked for', () => {
    expect(randomPassword(32)).toHaveLength(32)
    expect(randomPassword(0)).toBe('')
  })
})

describe('errorText', () => {
  const cyclic = {}
  cyclic.self = cyclic
  it.each([
    ['an error object', new Error('Connection refused'), 'Connection refused'],
    ['a text', 'Authentication failed', 'Authentication failed'],
    ['an object', { code: 2 }, '{"code":2}'],
    ['a number', 42, '42'],
    ['null', null, 'null'],
    ['undefined', undefined, 'undefined'],
    ['a cyclic object', cyclic, '[object Object]'],
  ])('gives the text of %s', (_name, value, text) => {
    expect(errorText(value)).toBe(text)
  })
})

describe('parseJsonLines', () => {
  it('keeps only the JSON values, in order', () => {
    const text = '{"a":1}\n\n  \nWarning: something happened\n  [1,2]  \r\n"x"\n{broken'
    expect(parseJsonLines(text)).toEqual([{ a: 1 }, [1, 2], 'x'])
  })

  it('reads docker --format json lines', () => {
    const text =
      '{"ID":"3f2a","Image":"nginx:1.25","Names":"web","Status":"Up 2 hours"}\n' +
      '{"ID":"9c1b","Image":"postgres:16","Names":"db","Status":"Exited (0) 3 days ago"}\n'
    expect(parseJsonLines(text).map((c) => c.Names)).toEqual(['web', 'db'])
  })
})

describe('remote paths', () => {
  it.each([
    ['/', 'etc', '/etc'],
    ['/etc', 'nginx', '/etc/nginx'],
    ['/etc/', 'nginx', '/etc/nginx'],
    ['/home/ann', '/var/log', '/var/log'],
    ['', 'x', '/x'],
  ])('joinPath(%j, %j) = %s', (dir, name, path) => {
    expect(joinPath(dir, name)).toBe(path)
  })

  it.each([
    ['/etc/nginx/', '/etc'],
    ['/etc/nginx', '/etc'],
    ['/etc', '/'],
    ['/', '/'],
    ['', '/'],
    ['///', '/'],
    ['relative', '/'],
    ['a/b', 'a'],
  ])('dirname(%j) = %s', (path, parent) => {
    expect(dirname(path)).toBe(parent)
  })

  it.each([
    ['/', '/'],
    ['/etc/nginx/', 'nginx'],
    ['/etc/nginx/nginx.conf', 'nginx.conf'],
    ['name', 'name'],
    ['', '/'],
  ])('basename(%j) = %s', (path, last) => {
    expect(basename(path)).toBe(last)
  })
})
