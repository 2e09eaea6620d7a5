import { execFileSync } from 'node:child_process'
import { existsSync, readFileSync, readlinkSync, rmSync, writeFileSync } from 'node:fs'
import { randomBytes } from 'node:crypto'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { realCoreUnavailable, startRealCore } from '../../testing/realCore.js'
import { sh } from '../../shell.js'
import {
  CHANGED_EXIT,
  CHANGED_MESSAGE,
  SPOOL_LIST_COMMAND,
  SYSTEM_FILES_COMMAND,
  crontabUsers,
  installCrontab,
  parseProbe,
  probeCommand,
  readCrontab,
  readResult,
  removeCrontab,
  jobEnvironment,
  runNowCommand,
  systemFileGroups,
  SESSION_ENVIRONMENT_COMMAND,
  parseSessionEnvironment,
} from './cronCommands.js'
import { validateSchedule } from './schedule.js'
import { daemonCommand, displayCommand, parseCrontab, serializeCrontab, splitCommand } from './crontab.js'
import { CRONTAB_ACCEPTS, CRONTAB_REJECTS, REFUSED_ON_PURPOSE } from './fixtures/scheduleCases.js'
import { cronUnavailable, startCronDaemon, startIsolatedCronDaemon } from './testing/cronDaemon.js'

describe('reading what the server prints', () => {
  it('reads the probe: tool, offset, zone by name, service state and accounts', () => {
    const probe = parseProbe('yes\n+0530 IST Asia/Kolkata\nactive|enabled\nroot\nalice\n\n', 'cron')
    expect(probe).toEqual({
      installed: true,
      offset: 330,
      timeZone: 'IST',
      zone: 'Asia/Kolkata',
      service: { service: 'cron', active: 'active', enabled: 'enabled' },
      users: ['root', 'alice'],
    })
  })

  it.each([
    ['no\n-0330 -0330\ninactive|\n', { installed: false, offset: -210, timeZone: '-0330', zone: -210 }],
    ['yes\n+0100 CET posix/Europe/Berlin\n|\n', { zone: 'Europe/Berlin', service: { active: 'unknown' } }],
    ['yes\n+0000 UTC Not/AZone\nactive|x\n', { zone: 0 }],
    ['yes\n', { offset: 0, timeZone: '+0000', zone: 0 }],
  ])('%j', (output, expected) => {
    expect(parseProbe(output, 'cron')).toMatchObject(expected)
  })

  it('lists the login user first, then the others in order, spool names without paths added', () => {
    expect(crontabUsers(['root', 'zed', 'me'], 'bob\nme\nsub/dir\n\n', 'me')).toEqual(['me', 'bob', 'root', 'zed'])
  })

  it('reads a missing crontab as empty and any other failure as its message', () => {
    expect(readResult({ code: 1, stdout: '', stderr: 'no crontab for me\n' })).toEqual({ text: '', entries: [] })
    expect(() => readResult({ code: 1, stdout: '', stderr: ' must be privileged\n' })).toThrow('must be privileged')
    expect(() => readResult({ code: 2, stdout: '', stderr: '' })).toThrow('crontab exited with 2')
    expect(readResult({ code: 0, stdout: '0 1 * * * b\n', stderr: '' }).entries[0].kind).toBe('job')
  })

  it('groups system files by directory in order of appearance', () => {
    const groups = systemFileGroups('/etc/crontab\n/etc/cron.d/e2scrub_all\n/etc/cron.daily/apt\n/etc/cron.d/php\n')
    expect(groups.map((g) => [g.dir, g.description, g.files.map((f) => f.name)])).toEqual([
      ['/etc', 'System crontab (has an extra user column)', ['crontab']],
      ['/etc/cron.d', 'Package / admin cron files (with user column)', ['e2scrub_all', 'php']],
      ['/etc/cron.daily', 'Scripts run daily', ['apt']],
    ])
  })
})

describe.skipIf(realCoreUnavailable() || cronUnavailable())(
  'crontabs through the real core and the test server',
  () => {
    let core
    let daemon
    const other = `tolvanrik-cron-${randomBytes(3).toString('hex')}`

    beforeAll(async () => {
      daemon = await startCronDaemon()
      core = await startRealCore({ sudo: true })
      execFileSync('useradd', ['--create-home', '--shell', '/bin/sh', other])
    })

    afterAll(async () => {
      try {
        execFileSync('crontab', ['-u', other, '-r'], { stdio: 'ignore' })
      } catch {
        // it had none left
      }
      execFileSync('userdel', ['--force', '--remove', other], { stdio: 'ignore' })
      await core?.stop()
      await daemon?.stop()
    })

    it('probes the crontab tool, the zone, the running daemon and the accounts', async () => {
      const { session } = core
      const probe = parseProbe(await session.run(probeCommand(session.serviceStatusSnippet('cron'))), 'cron')
      expect(probe).toMatchObject({ installed: true, service: { active: 'active' } })
      expect(probe.zone).toBe(readlinkSync('/etc/localtime').replace(/^.*zoneinfo\//, ''))
      expect(probe.users).toContain(core.sshd.user)
      expect(probe.users).toContain(other)
    })

    it('refuses every schedule that crontab refuses, and accepts what it accepts', async () => {
      const cases = [...CRONTAB_ACCEPTS, ...CRONTAB_REJECTS.map(([schedule]) => schedule)]
      const checks = cases.map(
        (schedule) =>
          sh`if printf '%s\n' ${`${schedule} /bin/true`} | crontab -n - >/dev/null 2>&1; then echo ok; else echo no; fi`,
      )
      const answers = (await core.session.run(sh.join(checks, '\n'))).trim().split('\n')
      const verdicts = cases.map((schedule, i) => [schedule, answers[i]])
      expect(verdicts).toEqual(cases.map((schedule) => [schedule, validateSchedule(schedule) ? 'no' : 'ok']))
      // The schedules refused on purpose are ones crontab takes.
      const lenient = await core.session.run(
        sh.join(
          REFUSED_ON_PURPOSE.map(
            ([schedule]) => sh`printf '%s\n' ${`${schedule} /bin/true`} | crontab -n - >/dev/null 2>&1 && echo ok`,
          ),
          '\n',
        ),
      )
      expect(lenient.trim().split('\n')).toEqual(REFUSED_ON_PURPOSE.map(() => 'ok'))
      // And a file without its final line feed.
      const unterminated = await core.session.exec(sh`printf '%s' '0 1 * * * /bin/true' | crontab -n -`)
      expect(unterminated.code).not.toBe(0)
      expect(unterminated.stderr).toMatch(/missing newline/)
    })

    it('installs the own crontab, refuses to overwrite a change made meanwhile, and removes it', async () => {
      const { session } = core
      const me = core.sshd.user
      expect(await readCrontab(session, me, true)).toEqual({ text: '', entries: [] })
      await installCrontab(session, me, true, '# Hourly ping\n0 * * * * echo ping', '')
      const read = await readCrontab(session, me, true)
      expect(read.text).toBe('# Hourly ping\n0 * * * * echo ping\n')
      expect(read.entries[0]).toMatchObject({ label: 'Hourly ping', schedule: '0 * * * *' })

      // Someone changes it on the server; a save from the old listing is refused.
      await session.run(sh`printf '%s\n' '5 * * * * echo theirs' | crontab -`)
      const stale = installCrontab(session, me, true, serializeCrontab(read.entries), read.text)
      await expect(stale).rejects.toMatchObject({ message: CHANGED_MESSAGE, out: { code: CHANGED_EXIT } })
      await expect(removeCrontab(session, me, true, read.text)).rejects.toThrow(CHANGED_MESSAGE)
      expect((await readCrontab(session, me, true)).text).toBe('5 * * * * echo theirs\n')

      const fresh = await readCrontab(session, me, true)
      await removeCrontab(session, me, true, fresh.text)
      expect(await readCrontab(session, me, true)).toEqual({ text: '', entries: [] })
      // The complaint names the line, not the private file it was installed from.
      const refused = await installCrontab(session, me, true, '# one\n60 * * * * x\n', '').catch((failure) => failure)
      expect(refused.message).toMatch(/^Line \d+: bad minute/)
      expect(refused.message).not.toContain('.cache/tolvanrik')
    })

    it('Run now gives a job the environment and folder the daemon gives it', async () => {
      const { session } = core
      const out = `/home/${other}/env-out`
      const text = [
        "A = 'x y'  ",
        'PATH=/usr/local/bin:/usr/bin:/bin',
        'LOGNAME=not-me',
        '* * * * * (env; pwd) | sort > ~/env-out',
        'AFTER=1',
        '',
      ].join('\n')
      await installCrontab(session, other, false, text, '')
      // The daemon runs it at the next minute's turn.
      const deadline = Date.now() + 150000
      while (!existsSync(out) && Date.now() < deadline) await new Promise((r) => setTimeout(r, 500))
      await new Promise((r) => setTimeout(r, 500))
      const byDaemon = readFileSync(out, 'utf8')
      expect(byDaemon).toContain('A=x y\n')
      await removeCrontab(session, other, false, text)
      rmSync(out)

      const entries = parseCrontab(text)
      const index = entries.findIndex((entry) => entry.kind === 'job')
      const command = displayCommand(entries[index].command)
      const record = await session.job(
        'run now',
        runNowCommand(other, false, command, jobEnvironment(entries, index, other)),
        { sudo: true },
      )
      expect(record.status).toBe('success')
      expect(readFileSync(out, 'utf8')).toBe(byDaemon)
      rmSync(out)
    }, 200000)

    it("installs another account's crontab with sudo, runs a job as that account, and removes it", async () => {
      const { session } = core
      await installCrontab(session, other, false, '@daily echo "$(id -un)" > ~/ran\n', '')
      expect(execFileSync('crontab', ['-u', other, '-l']).toString()).toBe('@daily echo "$(id -un)" > ~/ran\n')
      const { entries, text } = await readCrontab(session, other, false)
      expect(entries[0].command).toBe('echo "$(id -un)" > ~/ran')

      const record = await session.job('run now', runNowCommand(other, false, displayCommand(entries[0].command)), {
        sudo: true,
      })
      expect(record.status).toBe('success')
      expect(await session.sudo(sh`cat ${`/home/${other}/ran`}`)).toBe(`${other}\n`)

      await removeCrontab(session, other, false, text)
      expect((await readCrontab(session, other, false)).entries).toEqual([])
      expect(await session.sudo(SPOOL_LIST_COMMAND)).not.toContain(other)
      expect(systemFileGroups(await session.run(SYSTEM_FILES_COMMAND))[0].files[0].path).toBe('/etc/crontab')
    })
  },
)

describe.skipIf(cronUnavailable())('what the daemon runs, and Run now beside it', () => {
  let cron
  const other = `tolvanrik-cr-${randomBytes(3).toString('hex')}`
  const home = `/home/${other}`
  // A root shell beside the daemon, where crontab writes to its spool: the
  // commands as a session would run them with sudo.
  const shell = {
    async exec(command) {
      return cron.exec(String(command))
    },
    async run(command) {
      const out = await shell.exec(command)
      if (out.code !== 0) throw Object.assign(new Error(out.stderr.trim() || `exit ${out.code}`), { out })
      return out.stdout
    },
    sudo: (command) => shell.run(command),
    async withTempFiles(contents, fn) {
      const paths = contents.map((text, i) => {
        const path = `${cron.dir}/upload-${i}`
        writeFileSync(path, text)
        return path
      })
      try {
        return await fn(paths)
      } finally {
        paths.forEach((path) => rmSync(path, { force: true }))
      }
    },
  }
  const waitFor = async (path) => {
    const deadline = Date.now() + 150000
    while (!existsSync(path) && Date.now() < deadline) await new Promise((r) => setTimeout(r, 500))
    await new Promise((r) => setTimeout(r, 500))
    return readFileSync(path, 'utf8')
  }

  beforeAll(async () => {
    cron = await startIsolatedCronDaemon({
      environment:
        '# set by the test\nexport EDITOR=vi\nQUOTED="a b"\nPATH=/pam/path/loses\nNOTE=v # said\nSPACED=w  \n',
      locale: 'LANG=C.UTF-8\nLC_TIME="C.UTF-8"\n',
    })
    execFileSync('useradd', ['--create-home', '--shell', '/bin/sh', other])
  })

  afterAll(async () => {
    execFileSync('userdel', ['--force', '--remove', other], { stdio: 'ignore' })
    await cron?.stop()
  })

  it('Run now gives a job what the daemon gives it: PAM session, input after %, carriage returns', async () => {
    const text = [
      'SHELL=/bin/sh\r',
      "A = 'x y'  ",
      'LOGNAME=not-me',
      "* * * * * (env; pwd; cat) | sort > ~/env-out%line one%it's 100\\% two\\n",
      '* * * * * touch ~/cr-out\r',
      'AFTER=1',
      '',
    ].join('\n')
    await installCrontab(shell, other, false, text, '')
    const byDaemon = await waitFor(`${home}/env-out`)
    expect(byDaemon).toContain('LANG=C.UTF-8\n')
    expect(byDaemon).toContain('EDITOR=vi\n')
    expect(byDaemon).toContain("it's 100% two\\n\n")
    // The daemon kept the command's carriage return and dropped the variable's.
    await waitFor(`${home}/cr-out\r`)
    const read = await readCrontab(shell, other, false)
    await removeCrontab(shell, other, false, read.text)
    rmSync(`${home}/env-out`)
    rmSync(`${home}/cr-out\r`)

    // Read as the page reads it: the bytes, not crontab -l's "\r".
    expect(read.text).toContain('SHELL=/bin/sh\\r\n')
    expect(read.content).toBe(text)
    expect(serializeCrontab(read.entries)).toBe(text)
    const pam = parseSessionEnvironment(await shell.run(SESSION_ENVIRONMENT_COMMAND))
    expect(pam.unapplied).toBe('')
    const runNow = async (job) => {
      const index = read.entries.indexOf(job)
      const { run, input } = splitCommand(daemonCommand(job))
      const environment = jobEnvironment(read.entries, index, other)
      const out = await shell.exec(runNowCommand(other, false, run, environment, { session: pam.environment, input }))
      expect(out).toMatchObject({ code: 0, stderr: '' })
    }
    const [envJob, crJob] = read.entries.filter((entry) => entry.kind === 'job')
    await runNow(envJob)
    expect(readFileSync(`${home}/env-out`, 'utf8')).toBe(byDaemon)
    await runNow(crJob)
    expect(existsSync(`${home}/cr-out\r`)).toBe(true)
  }, 240000)
})
