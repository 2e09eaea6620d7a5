// The real core through the page's bridge: the wrappers of api.js against the
// core's command table, and a session's commands against the test server.
import { readFileSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { api } from '../api.js'
import { realCoreUnavailable, startRealCore } from './realCore.js'

// The command each wrapper calls, read from the wrappers' own text.
function wrapperCommands() {
  const source = readFileSync(join(dirname(fileURLToPath(import.meta.url)), '../api.js'), 'utf8')
  const names = new Map()
  for (const match of source.matchAll(/^\s+(\w+): \([^)]*\) =>\s+invoke\('(\w+)'/gm)) names.set(match[1], match[2])
  return names
}

// Wrappers whose core command comes with the page that needs it.
const COMMANDS_TO_COME = []

const unavailable = realCoreUnavailable()

describe.skipIf(unavailable)('the real core', () => {
  let core
  beforeAll(async () => {
    core = await startRealCore({ sudo: true })
  })
  afterAll(async () => core?.stop(), 30000)

  it('knows the command of every wrapper in api.js', async () => {
    const names = wrapperCommands()
    expect(names.size).toBe(Object.keys(api).length)
    for (const [wrapper, cmd] of names) {
      if (COMMANDS_TO_COME.includes(cmd)) continue
      // No arguments: a known command refuses them, an unknown one is not found.
      const answer = await window.__TOLVANRIK__.invoke(cmd, {}).catch((error) => error)
      expect(String(answer), `${wrapper} calls ${cmd}`).not.toMatch(/not found/)
    }
  })

  it('runs commands as the login user and through sudo', async () => {
    expect((await core.session.run('id -un')).trim()).toBe(core.sshd.user)
    expect((await core.session.sudo('id -u')).trim()).toBe('0')
    const out = await core.session.exec('echo out; echo err >&2; exit 3')
    expect(out).toEqual({ code: 3, stdout: 'out\n', stderr: 'err\n' })
  })

  it('streams a task into its record', async () => {
    const record = await core.session.job('count', 'seq 3', { show: false })
    expect([record.status, record.output]).toEqual(['success', '1\n2\n3\n'])
  })
})

if (unavailable) it.skip(`the real core: ${unavailable}`, () => {})
