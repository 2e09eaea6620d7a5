import { describe, it, expect } from 'vitest'
import { initialForm, formIsValid, buildServerInput, portProblem } from './serverForm.js'

const stored = {
  id: 'p1',
  name: 'web',
  host: 'web.lan',
  port: 22,
  username: 'root',
  authMethod: 'password',
  keyPath: null,
  color: '#5cb88a',
  group: null,
  hasPassword: true,
  hasPassphrase: true,
  hasSudoPassword: true,
}
const bare = { ...stored, hasPassword: false, hasPassphrase: false, hasSudoPassword: false }

const SECRET_KEYS = ['password', 'passphrase', 'sudoPassword']
const K = undefined // the key is left out: keep

describe('the secret matrix', () => {
  it.each([
    // method, typed {password, passphrase, sudo}, removal boxes, profile, sent {password, passphrase, sudo}
    ['password', ['pw', '', ''], [false, false], stored, ['pw', '', K]],
    ['password', ['', '', ''], [false, false], stored, [K, '', K]],
    ['password', ['', '', ''], [false, false], bare, [K, K, K]],
    ['password', ['', '', ''], [false, true], stored, [K, '', '']],
    ['password', ['', '', ''], [false, true], bare, [K, K, K]],
    ['password', ['', '', 'sudo'], [false, true], stored, [K, '', 'sudo']],
    ['key', ['', '', ''], [false, false], stored, ['', K, K]],
    ['key', ['', 'phrase', ''], [true, false], stored, ['', 'phrase', K]],
    ['key', ['', '', ''], [true, false], stored, ['', '', K]],
    ['key', ['', '', ''], [true, false], bare, [K, K, K]],
    ['agent', ['', '', ''], [false, false], stored, ['', '', K]],
    ['agent', ['', '', 's'], [false, false], bare, [K, K, 's']],
  ])(
    '%s typed %j removing %j',
    (authMethod, [password, passphrase, sudoPassword], [removePassphrase, removeSudoPassword], profile, sent) => {
      const form = {
        ...initialForm(profile),
        authMethod,
        password,
        passphrase,
        sudoPassword,
        removePassphrase,
        removeSudoPassword,
      }
      const input = buildServerInput(form, profile)
      SECRET_KEYS.forEach((key, i) => {
        if (sent[i] === K) expect(input).not.toHaveProperty(key)
        else expect(input[key]).toBe(sent[i])
      })
    },
  )
})

describe('buildServerInput', () => {
  it('a new profile sends the typed values, a null id and no key path for a password', () => {
    const form = { ...initialForm(null), name: 'web', host: ' web.lan ', password: 'pw' }
    expect(buildServerInput(form, null)).toEqual({
      id: null,
      name: 'web',
      host: ' web.lan ',
      port: 22,
      username: 'root',
      authMethod: 'password',
      keyPath: null,
      color: '#6fa0f0',
      group: '',
      password: 'pw',
    })
  })

  it('the key method sends its path', () => {
    const form = { ...initialForm(bare), authMethod: 'key', keyPath: '/home/ann/.ssh/id_rsa' }
    expect(buildServerInput(form, bare)).toMatchObject({
      id: 'p1',
      authMethod: 'key',
      keyPath: '/home/ann/.ssh/id_rsa',
      color: '#5cb88a',
    })
  })
})

describe('initialForm', () => {
  it('defaults for a new profile', () => {
    expect(initialForm()).toMatchObject({
      name: '',
      host: '',
      port: 22,
      username: 'root',
      group: '',
      authMethod: 'password',
      keyPath: '~/.ssh/id_ed25519',
      color: '#6fa0f0',
      password: '',
    })
  })
  it('an edited profile starts with its values, empty secrets and an empty group', () => {
    expect(initialForm({ ...stored, keyPath: null })).toMatchObject({
      name: 'web',
      group: '',
      color: '#5cb88a',
      keyPath: '~/.ssh/id_ed25519',
      password: '',
      removePassphrase: false,
    })
  })
})

describe('formIsValid', () => {
  const valid = (changes, profile = null) =>
    formIsValid({ ...initialForm(profile), host: 'h', password: 'pw', ...changes }, profile)
  it.each([
    [{}, null, true],
    [{ host: '  ' }, null, false],
    [{ username: ' ' }, null, false],
    [{ port: 0 }, null, false],
    [{ port: 65536 }, null, false],
    [{ port: 65535 }, null, true],
    [{ port: '' }, null, false],
    [{ port: 22.5 }, null, false],
    [{ port: 1 }, null, true],
    [{ port: '22' }, null, false],
    [{ port: NaN }, null, false],
    [{ password: '' }, null, false],
    [{ password: '' }, stored, true],
    [{ authMethod: 'key', password: '', keyPath: ' ' }, null, false],
    [{ authMethod: 'key', password: '' }, null, true],
    [{ authMethod: 'agent', password: '' }, null, true],
  ])('%j (stored %j) is %s', (changes, profile, expected) =>
    expect(valid(changes, profile && { ...profile })).toBe(expected),
  )
})

describe('portProblem', () => {
  it.each([
    [22, ''],
    [65535, ''],
    ['', 'Enter a port from 1 to 65535.'],
    [22.5, 'The port is a whole number from 1 to 65535.'],
    [0, 'The port is a whole number from 1 to 65535.'],
    [-22, 'The port is a whole number from 1 to 65535.'],
    [70000, 'The port is a whole number from 1 to 65535.'],
  ])('%j: %j', (port, message) => expect(portProblem(port)).toBe(message))
})
