// Every builder of the accounts and processes pages under dash, with values
// that a user or a server listing may hold: names that fail the account-name
// rule are refused before any command is built; every other value reaches
// its command as one argument, and nothing else runs. The account tools are
// stubs that record their arguments.
import { spawnSync } from 'node:child_process'
import {
  chmodSync,
  existsSync,
  mkdirSync,
  mkdtempSync,
  readFileSync,
  readdirSync,
  rmSync,
  writeFileSync,
} from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { afterAll, describe, expect, it } from 'vitest'
import {
  deleteGroupCommand,
  deleteUserCommand,
  createGroupCommand,
  endSessionCommand,
  lockCommand,
  setMembersCommand,
  setPasswordCommand,
  shellAsUserCommand,
  unlockCommand,
  userProcessesCommand,
} from './accountChanges.js'
import { installKeysCommand, ownWriteCommand, readKeysCommand } from './authorizedKeys.js'
import { createScript, editScript, initialForm } from './userForm.js'
import {
  followLogsCommand,
  serviceActionCommand,
  serviceLogsCommand,
  serviceStatusCommand,
  unitFileCommand,
} from '../processes/services.js'
import { detailsScript, signalCommand } from '../processes/processActions.js'

const folder = mkdtempSync(join(tmpdir(), 'tolvanrik-hostile-'))
afterAll(() => rmSync(folder, { recursive: true, force: true }))
const marker = join(folder, 'ran')

// Each kind of trouble once; the command substitution would leave a file.
// The last column: whether the account-name rule refuses it as a name.
const HOSTILE = [
  ['a leading dash', '-cecho INJECTED', true],
  ['quotes', `o'ne"il`, false],
  ['a command substitution', `$(touch ${marker})\`touch ${marker}\``, true],
  ['a command substitution without a path', '$(>ran)`>ran`;>ran', false],
  ['a line feed', 'two\nlines; touch ' + marker, true],
  ['a comma', 'dev,sudo', true],
  ['spaces', ' a  b ', true],
  ['non-ASCII', 'Zoë–日本', false],
]

const TOOLS = [
  'useradd',
  'usermod',
  'userdel',
  'chpasswd',
  'chage',
  'groupadd',
  'groupdel',
  'gpasswd',
  'groupmod',
  'deluser',
  'pkill',
  'pgrep',
  'ps',
  'su',
  'sudo',
  'systemctl',
  'journalctl',
  'kill',
  'runuser',
  'mkdir',
  'chown',
  'sleep',
]

// Runs the script with the stubs first on PATH; answers the calls, each as
// [tool, ...arguments], and whether the script left a file named "ran" in
// the folder it ran in.
function runStubbed(script) {
  const dir = mkdtempSync(join(folder, 'run-'))
  const bin = join(dir, 'bin')
  const log = join(dir, 'log')
  spawnSync('mkdir', [bin, log])
  for (const tool of TOOLS) {
    const path = join(bin, tool)
    writeFileSync(path, `#!/bin/sh\nf=$(mktemp "${log}/call.XXXXXX")\nprintf '%s\\0' "\${0##*/}" "$@" > "$f"\n`)
    chmodSync(path, 0o755)
  }
  // The scripts read an account's ids.
  writeFileSync(join(bin, 'id'), '#!/bin/sh\necho 4321\n')
  chmodSync(join(bin, 'id'), 0o755)
  const result = spawnSync('dash', ['-c', String(script)], {
    cwd: dir,
    env: { PATH: `${bin}:/usr/bin:/bin` },
    encoding: 'utf8',
  })
  const calls = readdirSync(log).map((name) => readFileSync(join(log, name), 'utf8').split('\0').slice(0, -1))
  return { calls, result, ran: existsSync(join(dir, 'ran')) }
}

const form = (extra) => ({
  ...initialForm({ shells: ['/bin/bash'] }, null),
  name: 'deploy',
  home: '/home/deploy',
  ...extra,
})
const deploy = {
  name: 'deploy',
  uid: 1001,
  gid: 1001,
  gecos: '',
  home: '/home/deploy',
  shell: '/bin/sh',
  group: 'deploy',
  groups: [],
  expire: null,
}

describe.each(HOSTILE)('a value with %s', (_, value, refused) => {
  it.runIf(refused)('is refused as an account or group name before any command is built', () => {
    const builders = [
      () => lockCommand(value),
      () => unlockCommand({ ...deploy, name: value }),
      () => deleteUserCommand(value),
      () => setPasswordCommand('/p', value, true),
      () => createGroupCommand(value),
      () => deleteGroupCommand(value),
      () => setMembersCommand('dev', ['alice', value], []),
      () => setMembersCommand(value, ['alice'], []),
      () => setMembersCommand('dev', [value], [], { gpasswd: false }),
      () => setMembersCommand('dev', [], [value], { gpasswd: false }),
      () => userProcessesCommand(value),
      () => shellAsUserCommand({ name: value, shell: '/bin/sh' }, true),
      () => createScript(form({ name: value })),
      () => createScript(form({ group: value })),
      () => createScript(form({ groups: ['adm', value] })),
      () => editScript({ ...initialForm({ shells: [] }, deploy), groups: [value] }, deploy, { groups: [] }),
      () => editScript({ ...initialForm({ shells: [] }, deploy), name: value }, deploy, { groups: [] }),
      () =>
        editScript(initialForm({ shells: [] }, { ...deploy, name: value }), { ...deploy, name: value }, { groups: [] }),
      () => installKeysCommand(value, '/home/x', '/p'),
      () => readKeysCommand(value, '/home/x'),
      () => endSessionCommand({ pid: '', tty: value }),
      () => signalCommand('TERM', { pid: value, start: '1' }),
      () => signalCommand('TERM', { pid: 5, start: value }),
      () => detailsScript(value),
    ]
    for (const build of builders) expect(build).toThrow()
  })

  // Each call as the tool receives it: the name an operand after "--", or
  // the argument of its option.
  it.runIf(!refused)('is taken as a name, and reaches each tool as one argument after "--" or its option', () => {
    const v = value
    const cases = [
      [lockCommand(v), ['usermod', '-L', '-e', '1', '--', v]],
      [unlockCommand({ ...deploy, name: v, expire: 1 }), ['usermod', '-e', '', '--', v]],
      [deleteUserCommand(v), ['pkill', '-KILL', '-u', v]],
      [deleteUserCommand(v, { kill: false, home: true }), ['userdel', '-r', '--', v]],
      [setPasswordCommand('/dev/null', v, true), ['chage', '-d', '0', '--', v]],
      [createGroupCommand(v), ['groupadd', '--', v]],
      [deleteGroupCommand(v), ['groupdel', '--', v]],
      [setMembersCommand(v, ['alice', v], []), ['gpasswd', '-M', `alice,${v}`, '--', v]],
      [setMembersCommand('dev', [v], [], { gpasswd: false }), ['usermod', '-a', '-G', 'dev', '--', v]],
      [setMembersCommand('dev', [], [v], { gpasswd: false }), ['deluser', '--', v, 'dev']],
      [userProcessesCommand(v), ['ps', '-u', v, '-o', 'pid,ppid,%cpu,%mem,etime,cmd', '--sort=-%cpu']],
      [shellAsUserCommand({ name: v, shell: '/bin/sh' }, false), ['sudo', 'su', '-', '--', v]],
      [
        createScript(form({ name: v, home: '/home/x', group: v, groups: [v] })),
        ['useradd', '-m', '-s', '/bin/bash', '-d', '/home/x', '-g', v, '-G', v, '--', v],
      ],
      [
        editScript({ ...initialForm({ shells: [] }, deploy), name: v }, deploy, { groups: [] }),
        ['usermod', '-l', v, '--', 'deploy'],
      ],
      [
        editScript({ ...initialForm({ shells: [] }, deploy), name: v }, deploy, { groups: [] }),
        ['groupmod', '-n', v, '--', 'deploy'],
      ],
    ]
    for (const [script, expected] of cases) {
      const { calls, result, ran } = runStubbed(script)
      expect(calls, `${script}\n${result.stderr}`).toContainEqual(expected)
      expect(ran, String(script)).toBe(false)
    }
  })

  it('arrives as one argument everywhere else, and nothing else runs', () => {
    // A home of that name that exists, for the scripts that check for one.
    const path = join(folder, 'homes', value)
    mkdirSync(path, { recursive: true })
    const cases = [
      [
        createScript(form({ gecos: value, home: path, shell: value, expire: value }), { passwordFile: path }),
        'useradd',
        [value, path],
      ],
      [createScript(form({ forceChange: true, home: path }), { keyFile: path }), 'runuser', [`${path}/.ssh`]],
      [
        editScript(
          { ...initialForm({ shells: [] }, deploy), gecos: value, shell: value, home: path, expire: value },
          deploy,
          { groups: [] },
        ),
        'usermod',
        [value, path],
      ],
      [installKeysCommand('deploy', path, path), 'runuser', [`${path}/.ssh`]],
      [readKeysCommand('deploy', path), 'runuser', [`${path}/.ssh`]],
      [serviceActionCommand('restart', value), 'systemctl', [value]],
      [serviceLogsCommand(value), 'journalctl', [value]],
      [serviceStatusCommand(value), 'systemctl', [value]],
      [unitFileCommand(value), 'systemctl', [value]],
      [followLogsCommand(value, false), 'sudo', [value]],
    ]
    for (const [script, tool, expected] of cases) {
      const { calls, result } = runStubbed(script)
      const call = calls.find((entry) => entry[0] === tool)
      expect(call, `${tool} was not called by:\n${script}\n${result.stderr}`).toBeDefined()
      for (const argument of expected) expect(call).toContain(argument)
      expect(existsSync(marker)).toBe(false)
    }
    // The own account's write runs no tool but the shell's own and coreutils.
    const own = runStubbed(ownWriteCommand(path, path, { expected: value }))
    expect(own.result.stderr).toContain(`${path}/.ssh`)
    expect(existsSync(marker)).toBe(false)
  })
})
