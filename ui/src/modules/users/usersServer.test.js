// Real account changes on this machine through the real core, the test
// OpenSSH server and sudo. Every account made here carries a random name
// under TEST_PREFIX and is removed afterwards.
import { execFileSync, spawn, spawnSync } from 'node:child_process'
import { randomBytes } from 'node:crypto'
import {
  existsSync,
  lstatSync,
  mkdirSync,
  readFileSync,
  readdirSync,
  rmSync,
  statSync,
  symlinkSync,
  writeFileSync,
  chownSync,
} from 'node:fs'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { connectTrusting, realCoreUnavailable, startRealCore } from '../../testing/realCore.js'
import { ServerSession } from '../../session/ServerSession.js'
import { newId } from '../../utils.js'
import {
  accountProbeScript,
  parseAccounts,
  parseWhoSessions,
  probeAccounts,
  SESSIONS_COMMAND,
  SESSIONS_WITH_OWN_COMMAND,
  isOwnSession,
  parseSessionsWithOwn,
  todayDay,
} from './accounts.js'
import {
  endSessionCommand,
  lockAndDeleteEntries,
  lockCommand,
  statusBadge,
  setPasswordCommand,
  unlockCommand,
  deleteUserCommand,
} from './accountChanges.js'
import {
  contentHash,
  editableRead,
  installKeysCommand,
  keysFileText,
  ownWriteCommand,
  parseAuthorizedKeys,
  parseKeysRead,
  rawLines,
  readKeysCommand,
  withoutKey,
} from './authorizedKeys.js'
import { createScript, editScript, initialForm } from './userForm.js'
import { readLoginPublicKey } from './loginKey.js'

const TEST_PREFIX = 'tolvanrik-t-'
const made = new Set()
const newName = () => {
  const name = `${TEST_PREFIX}${randomBytes(4).toString('hex')}`
  made.add(name)
  return name
}
const getent = (db, name) => {
  try {
    return execFileSync('getent', [db, name]).toString().trim()
  } catch {
    return ''
  }
}
// The hash's first character, the last change and the expiry of a shadow line.
const shadowState = (name) => {
  const parts = readFileSync('/etc/shadow', 'utf8')
    .split('\n')
    .find((line) => line.startsWith(`${name}:`))
    .split(':')
  return { hash: parts[1], lock: parts[1][0], change: parts[2], expire: parts[7] }
}
const uidOf = (name) => Number(getent('passwd', name).split(':')[2])

function newKeyLine(comment) {
  const dir = execFileSync('mktemp', ['-d']).toString().trim()
  execFileSync('ssh-keygen', ['-q', '-t', 'ed25519', '-N', '', '-C', comment, '-f', `${dir}/k`])
  const line = readFileSync(`${dir}/k.pub`, 'utf8').trim()
  const fingerprint = execFileSync('ssh-keygen', ['-lf', `${dir}/k.pub`])
    .toString()
    .split(' ')[1]
  rmSync(dir, { recursive: true, force: true })
  return { line, fingerprint }
}

describe.skipIf(realCoreUnavailable())('through the real core and the test server with sudo', () => {
  let core
  let session
  // The keys dialog's write: the text in a private file, installed with the
  // guard of what was read.
  const writeKeys = (user, home, lines, shown) =>
    contentHash(shown).then((expected) =>
      session.withTempFiles([keysFileText(lines)], ([file]) =>
        session.sudo(installKeysCommand(user, home, file, { expected })),
      ),
    )
  const readKeys = (user, home) => session.sudo(readKeysCommand(user, home)).then((out) => parseKeysRead(out).text)
  const addUser = (name, extra = '') => execFileSync('sh', ['-c', `useradd ${extra} -s /bin/sh '${name}'`])

  beforeAll(async () => {
    core = await startRealCore({ sudo: true })
    session = core.session
  })
  afterAll(async () => {
    for (const name of made) {
      try {
        execFileSync('userdel', ['-f', '-r', name], { stdio: 'ignore' })
      } catch {
        // removed by the test itself
      }
      try {
        execFileSync('groupdel', [name], { stdio: 'ignore' })
      } catch {
        // no group of that name left
      }
    }
    await core?.stop()
  })

  it('probes through sudo with password states, and as the login user without them', async () => {
    const { data, noSudo } = await probeAccounts(session)
    expect(noSudo).toBe(false)
    expect(data.users.find((u) => u.name === core.sshd.user)).toMatchObject({
      pw: 'P',
      system: false,
      shell: '/bin/sh',
    })
    const plain = parseAccounts(await session.run(accountProbeScript))
    expect(plain.users.find((u) => u.name === core.sshd.user).pw).toBe('?')
  })

  it('creates, edits, renames, locks, unlocks and deletes an account', async () => {
    const name = newName()
    const key = newKeyLine('laptop')
    const base = parseAccounts(await session.sudo(accountProbeScript))
    const form = {
      ...initialForm(base, null),
      name,
      home: `/home/${name}`,
      gecos: 'Test Person',
      password: 'Pw-1 with spaces',
      groups: ['adm'],
      sshKey: key.line,
    }
    await session.withTempFiles([`${name}:${form.password}\n`, `${key.line}\n`], ([passwordFile, keyFile]) =>
      session.sudo(createScript(form, { passwordFile, keyFile })),
    )
    expect(getent('passwd', name)).toBe(`${name}:x:${uidOf(name)}:${uidOf(name)}:Test Person:/home/${name}:/bin/bash`)
    expect(getent('group', 'adm').split(':')[3].split(',')).toContain(name)
    expect(shadowState(name).lock).toBe('$')
    const file = `/home/${name}/.ssh/authorized_keys`
    expect(readFileSync(file, 'utf8')).toBe(`${key.line}\n`)
    expect([statSync(file).uid, statSync(file).mode & 0o777, statSync(`/home/${name}/.ssh`).mode & 0o777]).toEqual([
      uidOf(name),
      0o600,
      0o700,
    ])
    const [listed] = await parseAuthorizedKeys(await readKeys(name, `/home/${name}`))
    expect(listed.fingerprint).toBe(key.fingerprint)

    // Edit: full name, shell, groups and a planned expiry; then rename with the group.
    let data = parseAccounts(await session.sudo(accountProbeScript))
    let user = data.users.find((u) => u.name === name)
    const planned = todayDay() + 100
    const edited = { ...initialForm(data, user), gecos: 'Renamed Person', shell: '/bin/sh', groups: [], expire: '' }
    edited.expire = new Date(planned * 86_400_000).toISOString().slice(0, 10)
    await session.sudo(editScript(edited, user, data))
    data = parseAccounts(await session.sudo(accountProbeScript))
    user = data.users.find((u) => u.name === name)
    expect(user).toMatchObject({ gecos: 'Renamed Person', shell: '/bin/sh', groups: [], expire: planned })

    const renamed = newName()
    await session.sudo(editScript({ ...initialForm(data, user), name: renamed }, user, data))
    expect(getent('passwd', name)).toBe('')
    expect(getent('passwd', renamed)).toContain(`:/home/${name}:`)
    expect(getent('group', renamed)).toMatch(new RegExp(`^${renamed}:x:${user.gid}:`))

    // A password lock keeps the planned expiry through the unlock.
    execFileSync('usermod', ['-L', renamed])
    data = parseAccounts(await session.sudo(accountProbeScript))
    user = data.users.find((u) => u.name === renamed)
    expect(user).toMatchObject({ pw: 'L', expire: planned })
    await session.sudo(unlockCommand(user))
    expect(shadowState(renamed)).toMatchObject({ lock: '$', expire: String(planned) })

    // The page's own lock expires the account; its unlock lifts that.
    await session.sudo(lockCommand(renamed))
    expect(shadowState(renamed)).toMatchObject({ lock: '!', expire: '1' })
    user = parseAccounts(await session.sudo(accountProbeScript)).users.find((u) => u.name === renamed)
    await session.sudo(unlockCommand(user))
    expect(shadowState(renamed)).toMatchObject({ lock: '$', expire: '' })

    const before = shadowState(renamed).hash
    await session.withTempFiles([`${renamed}:another one\n`], ([f]) =>
      session.sudo(setPasswordCommand(f, renamed, true)),
    )
    expect(shadowState(renamed).hash).not.toBe(before)
    expect(shadowState(renamed).change).toBe('0')

    await session.sudo(deleteUserCommand(renamed, { home: true, kill: true }))
    expect(getent('passwd', renamed)).toBe('')
    expect(existsSync(`/home/${name}`)).toBe(false)
  })

  // Upper case, a leading digit and a directory account's "@" are names the
  // server's own tools make (useradd with --badname, as adduser does).
  it.each([
    ['upper case', (hex) => `Tolvanrik-T-${hex}`],
    ['a leading digit', (hex) => `1tolvanrik-t-${hex}`],
    ['a directory form', (hex) => `tolvanrik-t-${hex}.doe@corp`],
  ])(
    'probes, locks, unlocks, sets the password, keys and deletes an account with %s',
    async (_, make) => {
      const name = make(randomBytes(4).toString('hex'))
      made.add(name)
      execFileSync('useradd', ['--badname', '-m', '-s', '/bin/sh', name])
      const home = `/home/${name}`
      const probed = async () => (await probeAccounts(session)).data.users.find((u) => u.name === name)
      // No password and no key yet: nobody can log in, and there is nothing to lock.
      let user = await probed()
      expect(user).toMatchObject({ name, home, pw: 'X', keys: false })
      expect(statusBadge(user).text).toBe('no login')
      expect(lockAndDeleteEntries(user, false)[0]).toBeNull()

      const key = newKeyLine('odd-name')
      await writeKeys(name, home, [key.line], '')
      const [listed] = await parseAuthorizedKeys(await readKeys(name, home))
      expect(listed.fingerprint).toBe(key.fingerprint)
      expect(statSync(`${home}/.ssh/authorized_keys`).uid).toBe(uidOf(name))
      user = await probed()
      expect(user).toMatchObject({ pw: 'X', keys: true })
      expect(statusBadge(user).text).toBe('key only')

      await session.sudo(lockCommand(name))
      expect(shadowState(name)).toMatchObject({ lock: '!', expire: '1' })
      await session.sudo(unlockCommand(await probed()))
      expect(shadowState(name).expire).toBe('')
      await session.withTempFiles([`${name}:a password\n`], ([f]) => session.sudo(setPasswordCommand(f, name, true)))
      expect(shadowState(name)).toMatchObject({ lock: '$', change: '0' })

      await session.sudo(deleteUserCommand(name, { home: true, kill: true }))
      expect(getent('passwd', name)).toBe('')
      expect(existsSync(home)).toBe(false)
    },
    60000,
  )

  it('adds and removes keys of another account, keeping the lines it does not know', async () => {
    const name = newName()
    addUser(name, '-m')
    const home = `/home/${name}`
    expect(await readKeys(name, home)).toBe('')
    const one = newKeyLine('one')
    const two = newKeyLine('two')
    await writeKeys(name, home, [one.line], '')
    const odd = ['# managed by hand', '', 'ssh-foo AAAA odd']
    writeFileSync(`${home}/.ssh/authorized_keys`, [...odd, one.line].join('\r\n') + '\r\n')
    let shown = await readKeys(name, home)
    await writeKeys(name, home, [...rawLines(shown), two.line], shown)
    shown = await readKeys(name, home)
    expect(shown).toBe([...odd, one.line, two.line].join('\n') + '\n')
    const [first] = await parseAuthorizedKeys(shown)
    await writeKeys(
      name,
      home,
      rawLines(shown).filter((l) => l.trim() !== first.line),
      shown,
    )
    expect(readFileSync(`${home}/.ssh/authorized_keys`, 'utf8')).toBe([...odd, two.line].join('\n') + '\n')
    expect(statSync(`${home}/.ssh/authorized_keys`).uid).toBe(uidOf(name))
  })

  it('refuses to write over a file that changed since it was read', async () => {
    const name = newName()
    addUser(name, '-m')
    const home = `/home/${name}`
    const shown = await readKeys(name, home)
    mkdirSync(`${home}/.ssh`)
    chownSync(`${home}/.ssh`, uidOf(name), uidOf(name))
    writeFileSync(`${home}/.ssh/authorized_keys`, 'ssh-ed25519 AAAA added-meanwhile\n')
    await expect(writeKeys(name, home, [newKeyLine('x').line], shown)).rejects.toThrow(/changed on the server/)
    expect(readFileSync(`${home}/.ssh/authorized_keys`, 'utf8')).toBe('ssh-ed25519 AAAA added-meanwhile\n')
  })

  it('never follows a link planted by the account, nor uses a ~/.ssh it does not own', async () => {
    const name = newName()
    addUser(name, '-m')
    const home = `/home/${name}`
    const key = newKeyLine('k').line

    // ~/.ssh pointing at a folder of root's.
    const rootDir = execFileSync('mktemp', ['-d']).toString().trim()
    symlinkSync(rootDir, `${home}/.ssh`)
    await expect(readKeys(name, home)).rejects.toThrow(`${home}/.ssh is a symbolic link`)
    await expect(writeKeys(name, home, [key], '')).rejects.toThrow(`${home}/.ssh is a symbolic link`)
    expect(statSync(rootDir).uid).toBe(0)
    expect(existsSync(`${rootDir}/authorized_keys`)).toBe(false)
    rmSync(`${home}/.ssh`)
    rmSync(rootDir, { recursive: true })

    // authorized_keys pointing at a root-only file.
    const secret = execFileSync('mktemp').toString().trim()
    writeFileSync(secret, 'root-only line\n', { mode: 0o600 })
    mkdirSync(`${home}/.ssh`, { mode: 0o700 })
    chownSync(`${home}/.ssh`, uidOf(name), uidOf(name))
    symlinkSync(secret, `${home}/.ssh/authorized_keys`)
    await expect(readKeys(name, home)).rejects.toThrow(`${home}/.ssh/authorized_keys is a symbolic link`)
    await expect(writeKeys(name, home, [key], '')).rejects.toThrow(/is a symbolic link/)
    expect(readFileSync(secret, 'utf8')).toBe('root-only line\n')
    expect(lstatSync(`${home}/.ssh/authorized_keys`).isSymbolicLink()).toBe(true)
    rmSync(secret)
    rmSync(`${home}/.ssh`, { recursive: true })

    // A ~/.ssh that belongs to root.
    mkdirSync(`${home}/.ssh`, { mode: 0o755 })
    await expect(writeKeys(name, home, [key], '')).rejects.toThrow(`${home}/.ssh does not belong to ${name}`)
    expect(statSync(`${home}/.ssh`).uid).toBe(0)
  })

  it("adds and removes keys of the login's own account, as the login user", async () => {
    const me = core.sshd.user
    const home = `/home/${me}`
    const file = `${home}/.ssh/authorized_keys`
    const readOwn = async () => parseKeysRead(await session.run(readKeysCommand(me, home, { own: true })))
    const writeOwn = (lines, read) =>
      session.withTempFiles([keysFileText(lines)], ([temp]) =>
        session.run(ownWriteCommand(home, temp, { expected: read.hash })),
      )
    const one = newKeyLine('own-one')
    const two = newKeyLine('own-two')
    let read = await readOwn()
    const before = rawLines(read.text)
    await writeOwn([...before, one.line, two.line], read)
    read = await readOwn()
    expect(rawLines(read.text)).toEqual([...before, one.line, two.line])
    expect([statSync(file).uid, statSync(file).mode & 0o777]).toEqual([uidOf(me), 0o600])

    // The same key twice, once with a Windows line end: both lines go.
    writeFileSync(file, `${one.line}\r\n${read.text}`)
    read = await readOwn()
    const [first] = await parseAuthorizedKeys(read.text)
    const { lines, removed } = withoutKey(rawLines(read.text), first)
    expect(removed).toBe(2)
    await writeOwn(lines, read)
    read = await readOwn()
    expect(rawLines(read.text)).toEqual([...before, two.line])
    expect([statSync(file).uid, statSync(file).mode & 0o777]).toEqual([uidOf(me), 0o600])
    // No temporary file is left beside it.
    expect(readdirSync(`${home}/.ssh`).filter((n) => n.startsWith('authorized_keys.'))).toEqual([])
    await writeOwn(before, read)
  })

  it('reads a file that is not UTF-8 as one it cannot edit, and the write guard holds on its bytes', async () => {
    const name = newName()
    addUser(name, '-m')
    const home = `/home/${name}`
    mkdirSync(`${home}/.ssh`, { mode: 0o700 })
    chownSync(`${home}/.ssh`, uidOf(name), uidOf(name))
    const key = newKeyLine('caf').line
    const bytes = Buffer.concat([Buffer.from(key), Buffer.from([0xe9, 0x0a])])
    writeFileSync(`${home}/.ssh/authorized_keys`, bytes)
    const read = parseKeysRead(await session.sudo(readKeysCommand(name, home)))
    expect(read.hash).toBe(execFileSync('sha256sum', { input: bytes }).toString().slice(0, 64))
    expect(await editableRead(read)).toBe(false)
    // Written with the server's hash the guard lets it through: the bytes
    // are as read.
    await session.withTempFiles([keysFileText([key])], ([file]) =>
      session.sudo(installKeysCommand(name, home, file, { expected: read.hash })),
    )
    expect(readFileSync(`${home}/.ssh/authorized_keys`, 'utf8')).toBe(`${key}\n`)
  })

  it('never shows nor installs a root-only file that the account swaps in and out meanwhile', async () => {
    const name = newName()
    addUser(name, '-m')
    const home = `/home/${name}`
    const uid = uidOf(name)
    mkdirSync(`${home}/.ssh`, { mode: 0o700 })
    chownSync(`${home}/.ssh`, uid, uid)
    const dir = execFileSync('mktemp', ['-d']).toString().trim()
    const secret = `${dir}/secret`
    writeFileSync(secret, 'ROOT-ONLY-SECRET\n', { mode: 0o600 })
    const plain = newKeyLine('plain').line
    // The account itself swaps its file between a link to the secret and a
    // regular file, as fast as it can. In a process group of its own: runuser
    // keeps its shell as a child, which a kill of runuser alone would leave
    // running.
    const swapper = spawn(
      'runuser',
      [
        '-u',
        name,
        '--',
        'sh',
        '-c',
        'cd "$1" || exit 1; while :; do ln -sfn "$2" l && mv -f l authorized_keys; printf "%s\\n" "$3" > r && mv -f r authorized_keys; done',
        'sh',
        `${home}/.ssh`,
        secret,
        plain,
      ],
      { stdio: 'ignore', detached: true },
    )
    const stopSwapper = () => {
      try {
        process.kill(-swapper.pid, 'SIGKILL')
      } catch {
        // Already gone.
      }
    }
    try {
      for (let i = 0; i < 25; i++) {
        const text = await readKeys(name, home).catch((failure) => String(failure))
        expect(text).not.toContain('ROOT-ONLY-SECRET')
      }
      let written = 0
      for (let i = 0; i < 6; i++) {
        const shown = await readKeys(name, home).catch(() => null)
        if (shown === null) continue
        const ok = await writeKeys(name, home, [...rawLines(shown), newKeyLine(`add-${i}`).line], shown).then(
          () => true,
          () => false,
        )
        if (ok) written++
        if (ok) expect(await readKeys(name, home).catch(() => '')).not.toContain('ROOT-ONLY-SECRET')
      }
      stopSwapper()
      await new Promise((resolve) => (swapper.exitCode !== null ? resolve() : swapper.once('exit', resolve)))
      const file = `${home}/.ssh/authorized_keys`
      if (!lstatSync(file).isSymbolicLink()) {
        expect(readFileSync(file, 'utf8')).not.toContain('ROOT-ONLY-SECRET')
        expect(statSync(file).uid).toBe(uid)
      }
      expect(readFileSync(secret, 'utf8')).toBe('ROOT-ONLY-SECRET\n')
      expect([statSync(secret).uid, statSync(secret).mode & 0o777]).toEqual([0, 0o600])
      // Whatever was written, was written as the account.
      for (const entry of readdirSync(`${home}/.ssh`)) {
        const info = lstatSync(`${home}/.ssh/${entry}`)
        expect(info.uid).toBe(uid)
        if (info.isFile()) expect(readFileSync(`${home}/.ssh/${entry}`, 'utf8')).not.toContain('ROOT-ONLY-SECRET')
      }
    } finally {
      stopSwapper()
      rmSync(dir, { recursive: true, force: true })
    }
  }, 180000)

  it('makes no home folder for a key when the account was made without one', async () => {
    const name = newName()
    const base = parseAccounts(await session.sudo(accountProbeScript))
    const key = newKeyLine('k').line
    const form = { ...initialForm(base, null), name, home: `/home/${name}`, createHome: false, sshKey: key }
    await expect(
      session.withTempFiles([`${key}\n`], ([keyFile]) => session.sudo(createScript(form, { keyFile }))),
    ).rejects.toThrow(`The home directory /home/${name} of ${name} does not exist`)
    expect(getent('passwd', name)).toContain(name)
    expect(existsSync(`/home/${name}`)).toBe(false)
  })

  it("reads the public part of the key a profile logs in with, through the core's upload", async () => {
    const me = core.sshd.user
    const dir = execFileSync('mktemp', ['-d']).toString().trim()
    const keyPath = `${dir}/login key`
    execFileSync('ssh-keygen', ['-q', '-t', 'ed25519', '-N', '', '-C', 'login', '-f', keyPath])
    const line = readFileSync(`${keyPath}.pub`, 'utf8').trim()
    const file = `/home/${me}/.ssh/authorized_keys`
    const before = existsSync(file) ? readFileSync(file, 'utf8') : null
    mkdirSync(`/home/${me}/.ssh`, { recursive: true, mode: 0o700 })
    writeFileSync(file, `${before ?? ''}${line}\n`)
    chownSync(`/home/${me}/.ssh`, uidOf(me), uidOf(me))
    chownSync(file, uidOf(me), uidOf(me))
    const profile = await core.api.serversSave({
      ...session.profile,
      id: '',
      name: 'key login',
      authMethod: 'key',
      keyPath,
      password: '',
      passphrase: '',
      sudoPassword: '',
    })
    const byKey = new ServerSession(profile)
    try {
      await connectTrusting(byKey)
      expect(await readLoginPublicKey(byKey)).toEqual({ path: `${keyPath}.pub`, blob: line.split(' ')[1] })
      // Without its ".pub" file the public part is not known; nothing is left behind.
      rmSync(`${keyPath}.pub`)
      expect(await readLoginPublicKey(byKey)).toEqual({ path: `${keyPath}.pub`, blob: null })
      const privateDir = await byKey.privateDir()
      await expect.poll(() => readdirSync(privateDir).length).toBe(0)
    } finally {
      await byKey.disconnect()
      await core.api.serversDelete(profile.id)
      if (before === null) rmSync(file)
      else writeFileSync(file, before)
      rmSync(dir, { recursive: true, force: true })
    }
    // A password login, and a path the core would not expand, are not read.
    expect(await readLoginPublicKey(session)).toBeNull()
    const home = { profile: { authMethod: 'key', keyPath: '~/.ssh/id_ed25519' } }
    expect(await readLoginPublicKey(home)).toEqual({ path: '~/.ssh/id_ed25519.pub', blob: null })
  })

  // What the user form's question says of these changes to the connected
  // account holds with the real sshd: the next connection gets no command run.
  it.each([
    ['a no-login shell', ['-s', '/usr/sbin/nologin'], ['-s', '/bin/sh']],
    ['an expiry date that has passed', ['-e', '1'], ['-e', '']],
  ])(
    'after %s the next connection as the login runs nothing',
    async (_, change, undo) => {
      const me = core.sshd.user
      const other = new ServerSession(session.profile)
      execFileSync('usermod', [...change, me])
      try {
        await expect(connectTrusting(other).then(() => other.run('echo ran'))).rejects.toThrow()
      } finally {
        execFileSync('usermod', [...undo, me])
        await other.disconnect().catch(() => {})
      }
      const again = new ServerSession(session.profile)
      await connectTrusting(again)
      expect((await again.run('echo ran')).trim()).toBe('ran')
      await again.disconnect()
    },
    60000,
  )

  it('ends a terminal session and says so, and fails for a process that is not there', async () => {
    // who reads utmp, which a machine without a login manager may lack.
    const madeUtmp = !existsSync('/run/utmp')
    if (madeUtmp) execFileSync('install', ['-m', '664', '-g', 'utmp', '/dev/null', '/run/utmp'])
    const termId = newId()
    let ended = false
    // The session to end has its own connection: its process serves every
    // channel of that connection.
    const other = new ServerSession(session.profile)
    await connectTrusting(other)
    try {
      await core.api.termOpen(other.connId, termId, 80, 24, null, () => {})
      let mine = []
      for (let i = 0; i < 50 && !mine.length; i++) {
        mine = parseWhoSessions(await session.run(SESSIONS_COMMAND)).filter((s) => s.user === core.sshd.user && s.pid)
        if (!mine.length) await new Promise((r) => setTimeout(r, 100))
      }
      expect(mine.length).toBe(1)
      // The terminal is the other connection's own session, not this one's.
      const seenByOther = parseSessionsWithOwn(await other.run(SESSIONS_WITH_OWN_COMMAND))
      expect(seenByOther.sessions.some((s) => s.pid === mine[0].pid)).toBe(true)
      expect(isOwnSession(mine[0], seenByOther.own)).toBe(true)
      expect(isOwnSession(mine[0], parseSessionsWithOwn(await session.run(SESSIONS_WITH_OWN_COMMAND)).own)).toBe(false)
      await session.sudo(endSessionCommand(mine[0]))
      ended = true
      const left = parseWhoSessions(await session.run(SESSIONS_COMMAND)).filter((s) => s.pid === mine[0].pid)
      expect(left).toEqual([])
      await expect(session.sudo(endSessionCommand({ ...mine[0] }))).rejects.toThrow(/No such process/)
    } finally {
      if (!ended) await core.api.termClose(termId).catch(() => {})
      await other.disconnect()
      if (madeUtmp) rmSync('/run/utmp', { force: true })
    }
  })
})
