import { spawn } from 'node:child_process'
import { chmodSync, copyFileSync, mkdtempSync, readFileSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { sh } from '../../shell.js'
import { realCoreUnavailable, startRealCore } from '../../testing/realCore.js'
import { needsSudo, runFor, signalCommand, detailsScript } from './processActions.js'
import { PROCESS_LIST_COMMAND, parseProcessList } from './processList.js'

describe('signals', () => {
  it.each([
    ['TERM', 812, 'kill -s TERM 812'],
    ['KILL', '77', 'kill -s KILL 77'],
    ['USR2', 1, 'kill -s USR2 1'],
  ])('%s to %s, once its start time is checked', (signal, pid, command) => {
    const script = String(signalCommand(signal, { pid, start: '4242' }))
    expect(script).toContain(`/proc/${pid}/stat`)
    expect(script).toContain(`[ "$s" != '4242' ]`)
    expect(script.split('\n').at(-1)).toBe(command)
  })

  it('refuses a signal, a pid or a start time that is not one', () => {
    expect(() => signalCommand('TERM;id', { pid: 1, start: '1' })).toThrow()
    expect(() => signalCommand('TERM', { pid: '1;id', start: '1' })).toThrow()
    expect(() => signalCommand('TERM', { pid: 0, start: '1' })).toThrow()
    expect(() => signalCommand('TERM', { pid: 5, start: '' })).toThrow(/start time of process 5 is not known/)
    expect(() => signalCommand('TERM', { pid: 5, start: '1; id' })).toThrow()
  })

  it.each([
    [false, 'alice', 'bob', true],
    [false, 'alice', 'alice', false],
    [true, 'root', 'bob', false],
  ])('root %s, login %s, owner %s: sudo %s', (isRoot, username, owner, sudo) => {
    expect(needsSudo({ isRoot, profile: { username } }, { user: owner })).toBe(sudo)
  })
})

// A process of this test with secrets in its environment, started detached so
// that the command that starts it can end.
const SECRET_ENV = [
  'SAFE_VALUE=visible',
  'MYSQL_PWD=hunter2',
  'DB_PASSWORD=hunter3',
  'GIT_AUTHOR=me',
  'AWS_CREDENTIALS=abc',
  'API_TOKEN=t0k',
  'SSH_KEY_PATH=/k',
  'DATABASE_URL=postgres://app:s3cret-word@db.local/app',
  'NOTES=Passphrase is here',
]

describe.skipIf(realCoreUnavailable())('through the real core and the test server', () => {
  let core
  let rootChild
  beforeAll(async () => {
    core = await startRealCore({ sudo: true })
    rootChild = spawn('sleep', ['300'], { stdio: 'ignore' })
  })
  afterAll(async () => {
    rootChild?.kill('SIGKILL')
    await core?.stop()
  })

  // A process as the page's listing shows it, start time included.
  const listed = async (pid) =>
    parseProcessList(await core.session.run(PROCESS_LIST_COMMAND)).processes.find((p) => p.pid === pid)
  const startOwn = async () => {
    const out = await core.session.run(sh`env -i ${SECRET_ENV} sleep 300 </dev/null >/dev/null 2>&1 & echo $!`)
    return listed(Number(out.trim()))
  }
  // A process that ended but was not reaped (here no init reaps) counts as gone.
  const alive = async (pid) => /^[^Z]/.test((await core.session.exec(sh`ps -o stat= -p ${String(pid)}`)).stdout.trim())

  it('shows the details of an own process without a line that could carry a secret', async () => {
    const own = await startOwn()
    const text = await runFor(core.session, own, detailsScript(own.pid))
    const headers = text.split('\n').filter((line) => line.startsWith('== '))
    expect(headers).toEqual([
      '== Command',
      '== Executable',
      '== Working directory',
      '== Status',
      expect.stringMatching(/^== Open files: \d+$/),
      '== Network sockets',
      '== Children',
      '== Environment',
    ])
    expect(text).toContain('== Command\nsleep 300 \n\n== Executable\n/usr/bin/sleep\n')
    expect(text).toContain('== Network sockets\nnone\n')
    const environment = text.slice(text.indexOf('== Environment'))
    expect(environment).toBe('== Environment\nSAFE_VALUE=visible\n')
    await runFor(core.session, own, signalCommand('KILL', own))
  })

  it('says "(not readable)" for the environment of another user\'s process read without sudo', async () => {
    const text = await core.session.run(detailsScript(rootChild.pid))
    expect(text.endsWith('== Environment\n(not readable)\n')).toBe(true)
  })

  it('reads start times after the whole name, though a line feed in it forges a line of another pid', async () => {
    // The fake's name makes its stat file read, line by line, as if its
    // second line were the victim's: "<victim pid> (y) S ...".
    const dir = mkdtempSync(join(tmpdir(), 'tolvanrik-names-'))
    const victim = spawn('sleep', ['300'], { stdio: 'ignore' })
    const fakePath = join(dir, `x\n${victim.pid} (y`)
    copyFileSync('/bin/sleep', fakePath)
    chmodSync(fakePath, 0o755)
    const fake = spawn(fakePath, ['300'], { stdio: 'ignore' })
    const exited = (child) => new Promise((resolve) => child.once('exit', (code, signal) => resolve(signal)))
    const realStart = (pid) => {
      const text = readFileSync(`/proc/${pid}/stat`, 'utf8')
      return text
        .slice(text.lastIndexOf(')') + 1)
        .trim()
        .split(/\s+/)[19]
    }
    try {
      await new Promise((resolve) => fake.once('spawn', resolve))
      expect(readFileSync(`/proc/${fake.pid}/stat`, 'utf8')).toContain(`(x\n${victim.pid} (y)`)
      const [listedVictim, listedFake] = [await listed(victim.pid), await listed(fake.pid)]
      expect(listedVictim.start).toBe(realStart(victim.pid))
      expect(listedFake.start).toBe(realStart(fake.pid))
      const victimEnd = exited(victim)
      await runFor(core.session, listedVictim, signalCommand('TERM', listedVictim))
      expect(await victimEnd).toBe('SIGTERM')
      const fakeEnd = exited(fake)
      await runFor(core.session, listedFake, signalCommand('TERM', listedFake))
      expect(await fakeEnd).toBe('SIGTERM')
    } finally {
      victim.kill('SIGKILL')
      fake.kill('SIGKILL')
      rmSync(dir, { recursive: true, force: true })
    }
  })

  it("stops an own process as the login user, and root's through sudo", async () => {
    const own = await startOwn()
    expect(own.start).toMatch(/^\d+$/)
    // The same pid with another start time stands for a process since ended.
    const stale = { ...own, start: String(Number(own.start) + 1) }
    await expect(runFor(core.session, stale, signalCommand('TERM', stale))).rejects.toThrow(
      `Process ${own.pid} has ended since the list was read; no signal was sent.`,
    )
    expect(await alive(own.pid)).toBe(true)
    await runFor(core.session, own, signalCommand('TERM', own))
    await expect.poll(() => alive(own.pid), { timeout: 5000 }).toBe(false)

    const rootProcess = await listed(rootChild.pid)
    expect(rootProcess.user).toBe('root')
    await expect(core.session.run(signalCommand('TERM', rootProcess))).rejects.toThrow(/not permitted/)
    const exited = new Promise((resolve) => rootChild.once('exit', (code, signal) => resolve(signal)))
    await runFor(core.session, rootProcess, signalCommand('TERM', rootProcess))
    expect(await exited).toBe('SIGTERM')
  })
})
