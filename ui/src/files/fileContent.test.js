import { describe, expect, it } from 'vitest'
import { spawnSync } from 'node:child_process'
import { mkdtempSync, rmSync, symlinkSync, writeFileSync, chmodSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import {
  EDITOR_BYTE_LIMIT,
  NOT_UTF8_NOTICE,
  fileView,
  imageMimeType,
  isBinary,
  parseSudoRead,
  previewKind,
  sudoReadCommand,
} from './fileContent.js'

const bytes = (...values) => Uint8Array.from(values)
const utf8 = (text) => new TextEncoder().encode(text)

describe('what the editor shows', () => {
  it('an empty file is empty text that can be saved', () => {
    expect(fileView('empty', bytes(), false)).toEqual({
      kind: 'text',
      text: '',
      eol: '\n',
      truncated: false,
      readOnly: false,
      notice: '',
    })
  })

  it('logo.PNG is an image with its MIME type, whatever its bytes', () => {
    const view = fileView('logo.PNG', bytes(0, 1, 2), false)
    expect(view).toMatchObject({ kind: 'image', imageUrl: 'data:image/png;base64,AAEC' })
  })

  it('a zero byte among the first 8000 makes it binary, one after them does not', () => {
    const early = new Uint8Array(9000).fill(65)
    early[7999] = 0
    expect(fileView('a.txt', early, false).kind).toBe('binary')
    const late = new Uint8Array(9000).fill(65)
    late[8000] = 0
    expect(isBinary(late)).toBe(false)
    expect(fileView('a.txt', late, false).kind).toBe('text')
  })

  it('drops a leading byte-order mark from the text', () => {
    expect(fileView('a.txt', bytes(0xef, 0xbb, 0xbf, 0x68, 0x69), false).text).toBe('hi')
  })

  it('a file that is not UTF-8 opens read-only with the notice, so its bytes are never replaced', () => {
    const view = fileView('latin1.txt', bytes(0x63, 0x61, 0x66, 0xe9), false)
    expect(view).toMatchObject({ kind: 'text', text: 'caf\ufffd', readOnly: true, notice: NOT_UTF8_NOTICE })
  })

  it('a cut-off file is read-only, and a character cut at the end is no encoding fault', () => {
    const view = fileView('big.log', utf8('ab\u00e9').slice(0, 3), true)
    expect(view).toMatchObject({ kind: 'text', text: 'ab', readOnly: true, notice: '' })
  })

  it.each([
    ['a.svg', 'image', 'image/svg+xml'],
    ['a.JPEG', 'image', 'image/jpeg'],
    ['a.ico', 'image', 'image/x-icon'],
    ['a.avif', 'image', 'image/avif'],
    ['a.txt', null, 'application/octet-stream'],
    ['png', null, 'application/octet-stream'],
  ])('%s: %s, %s', (name, kind, mime) => {
    expect(previewKind(name)).toBe(kind)
    expect(imageMimeType(name)).toBe(mime)
  })
})

describe('the sudo read, run in a real shell', () => {
  const dir = mkdtempSync(join(tmpdir(), 'sudo-read-'))
  const read = (path) => spawnSync('sh', ['-c', String(sudoReadCommand(path))], { encoding: 'utf8', maxBuffer: 16e6 })

  it('gives the size and the bytes of a file', () => {
    writeFileSync(join(dir, "it's"), 'hello\n')
    const run = read(join(dir, "it's"))
    expect(run.status).toBe(0)
    const answer = parseSudoRead(run.stdout)
    expect(answer.size).toBe(6)
    expect(new TextDecoder().decode(answer.bytes)).toBe('hello\n')
    expect(answer.truncated).toBe(false)
  })

  it('judges a link by the size of its target, so a large target stays cut and read-only', () => {
    writeFileSync(join(dir, 'large'), 'x'.repeat(EDITOR_BYTE_LIMIT + 10))
    symlinkSync(join(dir, 'large'), join(dir, 'link'))
    const answer = parseSudoRead(read(join(dir, 'link')).stdout)
    expect(answer.size).toBe(EDITOR_BYTE_LIMIT + 10)
    expect(answer.bytes.length).toBe(EDITOR_BYTE_LIMIT)
    expect(answer.truncated).toBe(true)
  })

  it('reads only a regular file: a folder or a pipe is refused before head could block on it', () => {
    const run = read(dir)
    expect(run.status).not.toBe(0)
    expect(run.stderr).toMatch(/not a regular file/)
    spawnSync('mkfifo', [join(dir, 'pipe')])
    expect(read(join(dir, 'pipe')).stderr).toMatch(/not a regular file/)
    expect(read(join(dir, 'missing')).status).not.toBe(0)
  })

  it('fails for a file head may not read', () => {
    if (process.getuid() === 0) return
    writeFileSync(join(dir, 'secret'), 'x')
    chmodSync(join(dir, 'secret'), 0)
    expect(read(join(dir, 'secret')).status).not.toBe(0)
  })

  it.sequential('cleans up', () => rmSync(dir, { recursive: true, force: true }))
})
