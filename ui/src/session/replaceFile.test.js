// The one replace mechanism against the test server, as the login and in sudo
// mode: what another user can see meanwhile, what a signal at each step
// leaves, links, folders, owners and a full disk.
import { spawn, execFileSync } from 'node:child_process'
import {
  chmodSync,
  chownSync,
  existsSync,
  lstatSync,
  mkdirSync,
  mkdtempSync,
  readFileSync,
  readdirSync,
  readlinkSync,
  rmSync,
  statSync,
  symlinkSync,
  writeFileSync,
} from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { createInterface } from 'node:readline'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { sh } from '../shell.js'
import { realCoreUnavailable, startRealCore } from '../testing/realCore.js'
import { REPLACE_EXIT, REPLACE_FILE, REPLACE_TEMPORARY_PREFIX, replaceFile } from './replaceFile.js'

it('takes a mode for a new file only in octal', () => {
  expect(() => replaceFile('/srv/a', { mode: 'u+x' })).toThrow(/octal/)
})

const OLD = 'OLD_SECRET=old\n'.repeat(100)
const NEW = 'NEW_SECRET=hunter2\n'.repeat(20000)

const unavailable = realCoreUnavailable()

describe.skipIf(unavailable)('replacing a file on the test server', () => {
  let core
  let top
  let uid
  let gid
  const modes = {}

  // A folder of this test for each way of running: one the login owns, and
  // one only root may write to, as /etc.
  beforeAll(async () => {
    core = await startRealCore({ sudo: true })
    top = mkdtempSync(join(tmpdir(), 'tolvanrik-replace-'))
    chmodSync(top, 0o755)
    ;[uid, gid] = (await core.session.run('id -u; id -g')).trim().split('\n').map(Number)
    for (const [name, sudo, owner] of [
      ['login', false, [uid, gid]],
      ['sudo', true, [0, 0]],
    ]) {
      const dir = join(top, name)
      mkdirSync(dir, { mode: 0o755 })
      chownSync(dir, ...owner)
      // The new content comes from where the watcher cannot read it.
      const source = join(top, `${name}-source`)
      mkdirSync(source, { mode: 0o700 })
      chownSync(source, ...owner)
      writeFileSync(join(source, 'new'), NEW, { mode: 0o600 })
      chownSync(join(source, 'new'), ...owner)
      const held = join(top, `${name}-held`)
      mkdirSync(held, { mode: 0o755 })
      chownSync(held, ...owner)
      modes[name] = { sudo, dir, owner, held, newContent: join(source, 'new') }
    }
  }, 120000)

  afterAll(async () => {
    if (top) rmSync(top, { recursive: true, force: true })
    await core?.stop()
  })

  const run = (mode, script) => core.session.exec(sh.join([REPLACE_FILE, script]), { sudo: modes[mode].sudo })

  // A file of `content` in the mode's folder, owned as the mode's files are.
  function oldFile(mode, name, { content = OLD, perm = 0o600, owner = modes[mode].owner } = {}) {
    const path = join(modes[mode].dir, name)
    rmSync(path, { recursive: true, force: true })
    writeFileSync(path, content, { mode: perm })
    chmodSync(path, perm)
    chownSync(path, ...owner)
    return path
  }

  const temporaries = (dir) => readdirSync(dir).filter((name) => name.startsWith(REPLACE_TEMPORARY_PREFIX))

  describe.each(['login', 'sudo'])('%s', (mode) => {
    it('never lets another user read the new content while it is written', async () => {
      const path = oldFile(mode, 'watched')
      const watcher = await startWatcher(top, modes[mode].dir)
      const out = await run(
        mode,
        sh`for i in 1 2 3 4 5; do ${replaceFile(path)} < ${modes[mode].newContent} || exit 1; done`,
      ).finally(() => watcher.stop())
      expect(out).toMatchObject({ code: 0, stderr: '' })
      const seen = await watcher.stop()
      // The watcher saw the temporary files come and go, and opened none.
      expect(seen.names.some((name) => name.startsWith(REPLACE_TEMPORARY_PREFIX))).toBe(true)
      expect(seen.opened).toEqual([])
      expect(seen.leaked).toBe(false)
      expect(readFileSync(path, 'utf8')).toBe(NEW)
      expect(statSync(path).mode & 0o7777).toBe(0o600)
      expect(temporaries(modes[mode].dir)).toEqual([])
    }, 120000)

    it('writes through links, refuses folders and keeps the owner and mode', async () => {
      const { dir, newContent } = modes[mode]
      const target = oldFile(mode, 'target', { perm: 0o640, owner: [uid, gid] })
      for (const name of ['link', 'link2', 'folder', 'to-folder'])
        rmSync(join(dir, name), { recursive: true, force: true })
      symlinkSync('target', join(dir, 'link'))
      symlinkSync('link', join(dir, 'link2'))
      mkdirSync(join(dir, 'folder'))
      writeFileSync(join(dir, 'folder', 'inside'), 'kept')
      symlinkSync('folder', join(dir, 'to-folder'))

      const through = await run(mode, sh`${replaceFile(join(dir, 'link2'))} < ${newContent}`)
      expect(through.code).toBe(0)
      expect(readlinkSync(join(dir, 'link2'))).toBe('link')
      expect(readlinkSync(join(dir, 'link'))).toBe('target')
      expect(readFileSync(target, 'utf8')).toBe(NEW)
      expect([statSync(target).mode & 0o7777, statSync(target).uid]).toEqual([0o640, uid])

      for (const name of ['folder', 'to-folder']) {
        const refused = await run(mode, sh`echo x | ${replaceFile(join(dir, name))}`)
        expect([refused.code, refused.stderr]).toEqual([REPLACE_EXIT.notAFile, expect.stringMatching(/is a folder/)])
      }
      expect(lstatSync(join(dir, 'to-folder')).isSymbolicLink()).toBe(true)
      expect(readFileSync(join(dir, 'folder', 'inside'), 'utf8')).toBe('kept')

      const made = await run(mode, sh`echo new | ${replaceFile(join(dir, 'fresh'), { mode: '640' })}`)
      expect(made.code).toBe(0)
      expect(statSync(join(dir, 'fresh')).mode & 0o7777).toBe(0o640)
      rmSync(join(dir, 'fresh'))
      expect(temporaries(dir)).toEqual([])
    })

    it('takes the content from a command, and keeps the old file when the command fails', async () => {
      const path = oldFile(mode, 'made')
      const failed = await run(
        mode,
        sh`${replaceFile(path, { command: sh`sh -c 'echo half; echo broken >&2; exit 3'` })}`,
      )
      expect([failed.code, failed.stderr]).toEqual([REPLACE_EXIT.failed, `${path}: broken\n`])
      expect(readFileSync(path, 'utf8')).toBe(OLD)
      const made = await run(mode, sh`${replaceFile(path, { command: sh`printf new` })}`)
      expect(made.code).toBe(0)
      expect(readFileSync(path, 'utf8')).toBe('new')
      expect(temporaries(modes[mode].dir)).toEqual([])
    })

    it('keeps the old file and says so when the disk is full', async () => {
      const disk = join(top, `${mode}-full`)
      mkdirSync(disk)
      execFileSync('mount', ['-t', 'tmpfs', '-o', 'size=128k,mode=0755', 'tolvanrik-test', disk])
      try {
        chownSync(disk, ...modes[mode].owner)
        const path = join(disk, 'backup')
        writeFileSync(path, OLD, { mode: 0o600 })
        chownSync(path, ...modes[mode].owner)
        const out = await run(mode, sh`${replaceFile(path)} < ${modes[mode].newContent}`)
        expect([out.code, out.stderr]).toEqual([
          REPLACE_EXIT.diskFull,
          `${path}: the disk is full; the file was left as it was\n`,
        ])
        expect(readFileSync(path, 'utf8')).toBe(OLD)
        expect(readdirSync(disk)).toEqual(['backup'])
      } finally {
        execFileSync('umount', [disk])
        rmSync(disk, { recursive: true })
      }
    })
  })

  it('refuses, as the login, to give the new file away from an owner it cannot keep', async () => {
    // A root-owned file the login may write through its group: a rename would
    // hand it to the login.
    const path = oldFile('login', 'shared', { perm: 0o664, owner: [0, gid] })
    const out = await run('login', sh`${replaceFile(path)} < ${modes.login.newContent}`)
    expect([out.code, out.stderr]).toEqual([REPLACE_EXIT.owner, expect.stringMatching(/cannot be given the owner 0:/)])
    expect(readFileSync(path, 'utf8')).toBe(OLD)
    expect(temporaries(modes.login.dir)).toEqual([])
  })

  // Each step of the function is held by a stand-in for the command it runs,
  // and the function's shell gets the signal there. The old file or the new
  // one is whole afterwards, never a mix, and the next call sweeps what a
  // SIGKILL left.
  const STEPS = [
    ['the temporary file made', 'chown', 'before', OLD],
    ['the owner set', 'chmod', 'before', OLD],
    ['the mode set', 'cat', 'before', OLD],
    ['half the content written', 'cat', 'half', OLD],
    ['the content written', 'mv', 'before', OLD],
    ['the rename done', 'mv', 'after', NEW],
  ]
  const CASES = ['login', 'sudo'].flatMap((mode) =>
    STEPS.flatMap(([step, tool, when, left]) =>
      ['SIGTERM', 'SIGKILL'].map((signal) => ({ mode, step, tool, when, left, signal })),
    ),
  )

  it.each(CASES)(
    '$mode: $signal after $step leaves one whole file',
    async ({ mode, tool, when, left, signal }) => {
      const { dir, newContent } = modes[mode]
      const path = oldFile(mode, 'signalled')
      // Where the stand-in, run as the mode's user, says it holds.
      const stopped = join(modes[mode].held, 'stopped')
      rmSync(stopped, { force: true })
      const shims = standIns(top, tool, when, stopped)
      const running = run(
        mode,
        sh`PATH=${shims}:$PATH; export PATH
${replaceFile(path)} < ${newContent}`,
      )
      const { body, holder } = await heldAt(stopped, running)
      try {
        process.kill(body, signal)
      } finally {
        process.kill(holder, 'SIGKILL')
      }
      const out = await running
      expect(out.code).not.toBe(0)
      expect(readFileSync(path, 'utf8')).toBe(left)
      // A SIGKILL leaves the temporary file to the next call; TERM takes it along.
      expect(temporaries(dir)).toHaveLength(signal === 'SIGKILL' && left === OLD ? 1 : 0)

      const next = await run(mode, sh`${replaceFile(path)} < ${newContent}`)
      expect(next.code).toBe(0)
      expect(readFileSync(path, 'utf8')).toBe(NEW)
      expect(temporaries(dir)).toEqual([])
    },
    60000,
  )
})

if (unavailable) it.skip(`replacing a file on the test server: ${unavailable}`, () => {})

// Stand-ins for chown, chmod, cat and mv: the one for `tool` stops `when`
// (before it runs, after it ran, or for cat half way through the content),
// writes the process ids to `stopped` and waits to be killed.
function standIns(top, tool, when, stopped) {
  const dir = join(top, `shims-${tool}-${when}`)
  rmSync(dir, { recursive: true, force: true })
  mkdirSync(dir, { mode: 0o755 })
  const hold = `echo "$$" > ${stopped}.tmp && /bin/mv -f ${stopped}.tmp ${stopped}; exec sleep 300`
  for (const name of ['chown', 'chmod', 'cat', 'mv']) {
    const real = execFileSync('sh', ['-c', `command -v ${name}`], { encoding: 'utf8' }).trim()
    let body = `exec ${real} "$@"`
    if (name === tool && when === 'before') body = hold
    if (name === tool && when === 'after') body = `${real} "$@" || exit; ${hold}`
    if (name === tool && when === 'half') body = `head -c 1000 || exit; ${hold}`
    writeFileSync(join(dir, name), `#!/bin/sh\n${body}\n`, { mode: 0o755 })
  }
  return dir
}

// Waits for a stand-in to hold, then finds the function's own shell among
// its ancestors: the one started as `sh -c BODY replace_file ...`, above the
// subshells it forked for command substitutions (which show the same).
async function heldAt(stopped, running) {
  let ended = false
  running.finally(() => (ended = true))
  const deadline = Date.now() + 30000
  while (!existsSync(stopped)) {
    if (ended) throw new Error(`the script ended before its step: ${JSON.stringify(await running)}`)
    if (Date.now() > deadline) throw new Error('the step was never reached')
    await new Promise((resolve) => setTimeout(resolve, 20))
  }
  const holder = Number(readFileSync(stopped, 'utf8'))
  let body = 0
  for (let pid = holder; pid > 1;) {
    const argv = readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0')
    if (argv[1] === '-c' && argv[3] === 'replace_file') body = pid
    else if (body) return { body, holder }
    pid = Number(
      readFileSync(`/proc/${pid}/stat`, 'utf8')
        .replace(/^.*\) /, '')
        .split(' ')[1],
    )
  }
  throw new Error('the function’s shell was not found')
}

// Another user (nobody) watching the folder with inotify and reading it in a
// loop: it opens every name that appears and reads what it can.
const WATCHER = `
const fs = require('fs')
const dir = process.argv[2]
const names = new Set()
const opened = new Set()
let leaked = false
function look(name) {
  names.add(name)
  let fd
  try { fd = fs.openSync(dir + '/' + name, 'r') } catch { return }
  if (name.startsWith(${JSON.stringify(REPLACE_TEMPORARY_PREFIX)})) opened.add(name)
  try {
    const buffer = Buffer.alloc(1 << 20)
    for (let n; (n = fs.readSync(fd, buffer)) > 0; ) if (buffer.subarray(0, n).includes('NEW_SECRET')) leaked = true
  } catch {}
  fs.closeSync(fd)
}
fs.watch(dir, (event, name) => name && look(name))
const poll = setInterval(() => { for (const name of fs.readdirSync(dir)) look(name) }, 1)
process.stdin.on('end', () => {
  clearInterval(poll)
  process.stdout.write(JSON.stringify({ names: [...names], opened: [...opened], leaked }) + '\\n')
  process.exit(0)
})
process.stdin.resume()
console.log('ready')
`

async function startWatcher(top, dir) {
  const script = join(top, 'watcher.cjs')
  writeFileSync(script, WATCHER, { mode: 0o644 })
  const child = spawn(process.execPath, [script, dir], { uid: 65534, gid: 65534, stdio: ['pipe', 'pipe', 'inherit'] })
  const lines = createInterface({ input: child.stdout })
  const next = () =>
    new Promise((resolve, reject) => {
      lines.once('line', resolve)
      child.once('exit', (code) => reject(new Error(`the watcher ended (${code})`)))
    })
  expect(await next()).toBe('ready')
  let result = null
  return {
    stop() {
      if (!result) {
        result = next().then(JSON.parse)
        child.stdin.end()
      }
      return result
    },
  }
}
