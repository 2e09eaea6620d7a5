import { execFileSync } from 'node:child_process'
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { afterAll, describe, expect, it } from 'vitest'
import {
  contentHash,
  keyFingerprint,
  keyTypeLabel,
  keysFileText,
  keysToAdd,
  parseAuthorizedKeys,
  parseKeyLine,
  rawLines,
  withoutKey,
  editableRead,
  LAST_KEY_WARNING,
  removalWarnings,
  parseKeysRead,
} from './authorizedKeys.js'

const folder = mkdtempSync(join(tmpdir(), 'tolvanrik-keys-'))
afterAll(() => rmSync(folder, { recursive: true, force: true }))

function newKey(type, comment) {
  const path = join(folder, `${type}-${Math.random().toString(16).slice(2)}`)
  execFileSync('ssh-keygen', ['-q', '-t', type, '-N', '', '-C', comment, '-f', path])
  return readFileSync(`${path}.pub`, 'utf8').trim()
}

// A security-key public key: no token is needed to write one down.
function securityKeyLine(comment) {
  const part = (bytes) => {
    const length = Buffer.alloc(4)
    length.writeUInt32BE(bytes.length)
    return Buffer.concat([length, Buffer.from(bytes)])
  }
  const type = 'sk-ssh-ed25519@openssh.com'
  const blob = Buffer.concat([part(type), part(Buffer.alloc(32, 7)), part('ssh:')]).toString('base64')
  return `${type} ${blob} ${comment}`
}

function keygenFingerprint(line) {
  const path = join(folder, 'one.pub')
  writeFileSync(path, line + '\n')
  return execFileSync('ssh-keygen', ['-lf', path]).toString().split(' ')[1]
}

const ED = 'AAAAC3NzaC1lZDI1NTE5AAAAIGhB6y1R0i5tr9uXXjA5nLSB8sKjP9l7bB3S2TbXlMhV'

describe('key lines', () => {
  it.each([
    ['a plain key', `ssh-ed25519 ${ED} me@laptop`, { options: '', type: 'ssh-ed25519', comment: 'me@laptop' }],
    ['no comment', `ssh-rsa ${ED}`, { options: '', type: 'ssh-rsa', comment: '' }],
    [
      'options with quoted spaces',
      `from="10.0.0.1,10.0.0.2",command="/usr/bin/rsync --server -x" ssh-ed25519 ${ED}  deploy   key`,
      {
        options: 'from="10.0.0.1,10.0.0.2",command="/usr/bin/rsync --server -x"',
        type: 'ssh-ed25519',
        comment: 'deploy key',
      },
    ],
    [
      'an escaped quote inside an option',
      `command="echo \\"a b\\"",no-pty ecdsa-sha2-nistp384 ${ED} x`,
      { options: 'command="echo \\"a b\\"",no-pty', type: 'ecdsa-sha2-nistp384' },
    ],
    ['a security key', `sk-ssh-ed25519@openssh.com ${ED} yubi`, { type: 'sk-ssh-ed25519@openssh.com' }],
    [
      'an ECDSA security key',
      `no-touch-required sk-ecdsa-sha2-nistp256@openssh.com ${ED}=`,
      { options: 'no-touch-required' },
    ],
    ['surrounding white space', `  \tssh-dss ${ED}==  \r`, { type: 'ssh-dss', blob: `${ED}==` }],
  ])('%s', (_, line, expected) => {
    expect(parseKeyLine(line)).toMatchObject(expected)
  })

  it.each([
    ['a comment line', `# ssh-ed25519 ${ED}`],
    ['a blank line', '   '],
    ['a character outside Base64', `ssh-ed25519 ${ED.slice(0, 10)}-${ED.slice(11)}`],
    ['four padding characters', `ssh-ed25519 ${ED}====`],
    ['an unknown type', `ssh-foo ${ED}`],
    ['a certificate type', `ssh-ed25519-cert-v01@openssh.com ${ED}`],
    ['a type without data', 'ssh-ed25519'],
    ['a suffixless ECDSA type', `ecdsa-sha2-nistp ${ED}`],
  ])('not a key: %s', (_, line) => {
    expect(parseKeyLine(line)).toBeNull()
  })

  it('labels types without the ssh- prefix and the vendor suffix', () => {
    expect(['ssh-ed25519', 'sk-ssh-ed25519@openssh.com', 'ecdsa-sha2-nistp256'].map(keyTypeLabel)).toEqual([
      'ed25519',
      'sk-ssh-ed25519',
      'ecdsa-sha2-nistp256',
    ])
  })
})

describe('fingerprints', () => {
  it('equal those of ssh-keygen -lf for each kind of key', async () => {
    const lines = [
      newKey('ed25519', 'a'),
      newKey('rsa', 'b'),
      newKey('ecdsa', 'c'),
      securityKeyLine('d'),
      `command="x y" ${newKey('ed25519', 'e')}`,
    ]
    for (const line of lines) {
      const key = parseKeyLine(line)
      expect(await keyFingerprint(key.blob)).toBe(keygenFingerprint(line))
    }
  })

  it('are empty for data that is not Base64', async () => {
    expect(await keyFingerprint('abc$')).toBe('')
    expect((await keyFingerprint(ED)).length).toBe('SHA256:'.length + 43)
  })

  it('come with every key of a file, in file order', async () => {
    const one = newKey('ed25519', 'one')
    const two = newKey('ecdsa', 'two')
    const keys = await parseAuthorizedKeys(`# keys\r\n${one}\r\n\r\nssh-foo AAAA\r\n${two}\r\n`)
    expect(keys.map((key) => key.comment)).toEqual(['one', 'two'])
    expect(keys[1].fingerprint).toBe(keygenFingerprint(two))
  })
})

describe('adding and removing', () => {
  const file = `# managed\n\nssh-foo AAAA odd\nssh-ed25519 ${ED} old\r\nssh-ed25519 ${ED} old\n`

  it('keeps comments, blank lines and unknown lines, and drops the carriage returns', () => {
    expect(rawLines(file)).toEqual([
      '# managed',
      '',
      'ssh-foo AAAA odd',
      `ssh-ed25519 ${ED} old`,
      `ssh-ed25519 ${ED} old`,
    ])
    expect(keysFileText(['a', '', 'b', ' '])).toBe('a\n\nb\n')
    expect(keysFileText([])).toBe('\n')
  })

  it('refuses an invalid line and a key already there, even with other options or comment', async () => {
    const keys = await parseAuthorizedKeys(file)
    const long = `ssh-ed25519 ${'A'.repeat(70)}!`
    expect(keysToAdd(`${long}\n`, keys)).toEqual({ error: `Not a valid public key: ${long.slice(0, 60)}…` })
    expect(keysToAdd(`no-pty ssh-ed25519 ${ED} other`, keys)).toEqual({ error: 'This key is already authorized.' })
    expect(keysToAdd('  \n', keys)).toEqual({ lines: [] })
  })

  it('adds a new key pasted twice as two lines, trimmed', async () => {
    const fresh = newKey('ed25519', 'new')
    expect(keysToAdd(` ${fresh} \n\n${fresh}`, [])).toEqual({ lines: [fresh, fresh] })
  })

  it.each([
    ['two copies, one with a carriage return', file],
    [
      'the same key with options, another comment and a carriage return inside',
      `# managed\n\nssh-foo AAAA odd\nno-pty ssh-ed25519 ${ED}\rold\nssh-ed25519 ${ED} other\n`,
    ],
  ])('removes every line of the same key: %s', async (_, text) => {
    const [key] = await parseAuthorizedKeys(text)
    expect(withoutKey(rawLines(text), key)).toEqual({ lines: ['# managed', '', 'ssh-foo AAAA odd'], removed: 2 })
  })

  describe('the warnings of a removal', () => {
    const other = newKey('ed25519', 'other')
    const twoLines = `from="10.0.0.0/8" ssh-ed25519 ${ED} laptop\nssh-ed25519 ${ED} laptop\n`
    const LOGIN = /the key this server's profile logs in with \(\/k\/id\.pub\)/
    const UNREAD = /whose public part \(~\/k\.pub\) could not be read here: if it is this key/
    it.each([
      ['one key on two lines, with and without from=', twoLines, {}, [LAST_KEY_WARNING]],
      ['two keys', `${twoLines}${other}\n`, {}, []],
      ['one key of another account', twoLines, { own: false }, []],
      ['the login key among others', `${twoLines}${other}\n`, { loginKey: { path: '/k/id.pub', blob: ED } }, [LOGIN]],
      [
        'the last key, which the login uses',
        twoLines,
        { loginKey: { path: '/k/id.pub', blob: ED } },
        [LAST_KEY_WARNING, LOGIN],
      ],
      ['a key the login does not use', `${twoLines}${other}\n`, { loginKey: { path: '/k/id.pub', blob: 'AAAA' } }, []],
      [
        'a login key that could not be read',
        `${twoLines}${other}\n`,
        { loginKey: { path: '~/k.pub', blob: null } },
        [UNREAD],
      ],
    ])('%s', async (_, text, options, expected) => {
      const keys = await parseAuthorizedKeys(text)
      const warnings = removalWarnings(keys[0], keys, { own: true, ...options })
      expect(warnings).toEqual(expected.map((e) => (typeof e === 'string' ? e : expect.stringMatching(e))))
    })
  })

  it('removes nothing, and says so, for a key that is not in the lines', async () => {
    const [key] = await parseAuthorizedKeys(file)
    expect(withoutKey(['# managed'], key)).toEqual({ lines: ['# managed'], removed: 0 })
  })

  it('tells a file shown byte for byte from one whose bytes did not survive decoding', async () => {
    const text = `ssh-ed25519 ${ED} caf\u00e9\n`
    const hash = execFileSync('sha256sum', { input: text }).toString().slice(0, 64)
    expect(parseKeysRead(`${hash}\n${text}`)).toEqual({ text, hash })
    expect(await editableRead({ text, hash })).toBe(true)
    expect(await editableRead(parseKeysRead('\n'))).toBe(true)
    // Latin-1 "é" decodes to U+FFFD, whose bytes are not the file's.
    const raw = Buffer.concat([Buffer.from(`ssh-ed25519 ${ED} caf`), Buffer.from([0xe9, 0x0a])])
    const latin = execFileSync('sha256sum', { input: raw }).toString().slice(0, 64)
    expect(await editableRead({ text: new TextDecoder().decode(raw), hash: latin })).toBe(false)
  })

  it('hashes the text shown as sha256sum does, the empty text as nothing', async () => {
    expect(await contentHash('')).toBe('')
    const text = `# é\n${ED}\n`
    expect(await contentHash(text)).toBe(execFileSync('sha256sum', { input: text }).toString().slice(0, 64))
  })
})
