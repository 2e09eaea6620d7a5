import { describe, expect, it } from 'vitest'
import { readFixture } from '../../testing/fixtures.js'
import {
  carriageReturnLines,
  daemonCommand,
  displayCommand,
  parseCrontab,
  serializeCrontab,
  splitCommand,
  validateCrontab,
  withoutCarriageReturns,
} from './crontab.js'

const listed = readFixture(import.meta.url, 'crontab-l.txt')
const jobs = (entries) => entries.filter((entry) => entry.kind === 'job')

describe('reading a crontab', () => {
  const entries = parseCrontab(listed)

  it('reads the jobs and their labels of a real listing; a job commented out by hand stays a comment', () => {
    expect(
      jobs(entries).map(({ schedule, command, enabled, label }) => ({ schedule, command, enabled, label })),
    ).toEqual([
      {
        schedule: '30 2 * * *',
        command: '/usr/local/bin/backup --all > /var/log/backup.log 2>&1',
        enabled: true,
        label: 'Nightly backup',
      },
      {
        schedule: '0 12 * * *',
        command: 'find /tmp -mtime +7 -delete',
        enabled: true,
        label: 'run the cleanup every day at noon please',
      },
      { schedule: '@reboot', command: '/usr/local/bin/warm-cache', enabled: true, label: '' },
      {
        schedule: '*/5 * * * *',
        command: `printf 'at 100\\% on %s\\n' "$(date)" %stdin text`,
        enabled: true,
        label: '',
      },
      { schedule: '1-5-7 * * * *', command: '/usr/bin/odd-but-accepted', enabled: true, label: '' },
    ])
    expect(entries).toContainEqual({ kind: 'other', text: '#0 */6 * * 1-5 /opt/reports/rotate.sh' })
  })

  it('keeps the header, plain comments and variables apart from the jobs', () => {
    expect(entries.slice(0, 6)).toMatchObject([
      { kind: 'other', text: '# Edit this file to introduce tasks to be run by cron.' },
      { kind: 'other', text: '#' },
      { kind: 'other', text: '# m h  dom mon dow   command' },
      { kind: 'env', name: 'SHELL', value: '/bin/bash' },
      { kind: 'env', name: 'MAILTO', value: 'ops@example.org' },
      { kind: 'env', name: 'PATH', value: '/usr/local/bin:/usr/bin:/bin' },
    ])
    expect(entries.at(-1).kind).toBe('job')
  })

  it.each([
    ['a blank line keeps a comment from becoming a label', '# Backup\n\n0 1 * * * b\n', ''],
    ['the column header is never a label', '# m h dom mon dow command\n0 1 * * * b\n', ''],
    ['an over-long comment is not a label', `# ${'x'.repeat(121)}\n0 1 * * * b\n`, ''],
    ['a comment of "#" runs only is not a label', '###\n0 1 * * * b\n', ''],
  ])('%s', (_, text, label) => {
    expect(jobs(parseCrontab(text))[0].label).toBe(label)
  })

  it.each([
    ['@REBOOT /bin/true', 'other'],
    ['# @reboot /bin/true', 'job'],
    ['# some words that are not fields at all', 'other'],
    // Only the page's own form of a disabled job is one.
    ['# foo bar baz qux quu and more', 'other'],
    ['# disabled: the old backup job because it broke', 'other'],
    ['# disabled: 0 3 * * * written by hand', 'other'],
    ['#0 * * * * /bin/true', 'other'],
    ['#  0 * * * * /bin/true', 'other'],
    ['## 0 * * * * /bin/true', 'other'],
    ['# 0  * * * * /bin/true', 'other'],
    ['# 0 * * * * /bin/true', 'job'],
    ['# disabled: 1-5-7 * * * * /bin/true', 'job'],
    ['FOO = bar baz', 'env'],
    ['1 2 3', 'other'],
  ])('%s is an entry of kind %s', (line, kind) => {
    expect(parseCrontab(`${line}\n`)[0].kind).toBe(kind)
  })
})

describe('writing a crontab', () => {
  it('gives back the listing byte for byte when nothing changed', () => {
    expect(serializeCrontab(parseCrontab(listed))).toBe(listed.replace(/\n+$/, '\n'))
  })

  it('drops trailing blank lines and ends in a line feed', () => {
    const changed = parseCrontab('A = 1\n')
    changed[0].value = '2'
    expect(serializeCrontab(changed)).toBe('A=2\n')
    expect(serializeCrontab(parseCrontab('0 1 * * * b'))).toBe('0 1 * * * b\n')
  })

  it('writes a toggled job fresh, with its label above, and every other line as read', () => {
    const entries = parseCrontab(listed)
    const backup = jobs(entries)[0]
    backup.enabled = false
    const text = serializeCrontab(entries)
    expect(text).toBe(
      listed
        .replace(/\n+$/, '\n')
        .replace(
          '# Nightly backup\n30 2 * * *\t/usr/local/bin/backup',
          '# Nightly backup\n# 30 2 * * * /usr/local/bin/backup',
        ),
    )
    const again = jobs(parseCrontab(text))[0]
    expect(again).toMatchObject({ enabled: false, label: 'Nightly backup', schedule: '30 2 * * *' })
  })

  it('keeps a disabled job with an invalid schedule a job that can be enabled again', () => {
    const entries = parseCrontab(listed)
    const odd = jobs(entries).at(-1)
    odd.enabled = false
    const text = serializeCrontab(entries)
    expect(text).toContain('# disabled: 1-5-7 * * * * /usr/bin/odd-but-accepted\n')
    const back = jobs(parseCrontab(text)).at(-1)
    expect(back).toMatchObject({ schedule: '1-5-7 * * * *', enabled: false })
    back.enabled = true
    expect(serializeCrontab(parseCrontab(serializeCrontab([back])))).toBe('1-5-7 * * * * /usr/bin/odd-but-accepted\n')
  })

  it('writes new jobs on one line each, with the label as a comment', () => {
    const text = serializeCrontab([
      { kind: 'env', name: 'MAILTO', value: '""' },
      { kind: 'job', schedule: '0 3 * * *', command: 'a\nb', enabled: true, label: ' Two\nlines ' },
      { kind: 'job', schedule: '@daily', command: 'c', enabled: false, label: '' },
    ])
    expect(text).toBe('MAILTO=""\n# Two lines\n0 3 * * * a b\n# @daily c\n')
  })
})

describe('the crontab as the crontab tool judges it', () => {
  it.each([
    ['0 1 * * * b\n', ''],
    ['', ''],
    ['# only a comment\n', ''],
    ['MY-VAR=x\n', ''],
    ['0 1 * * * b', 'The crontab must end with a line feed'],
    ['A=1\n60 1 * * * b\n', 'Line 2: Value 60 out of range 0-59'],
    ['@REBOOT b\n', 'Line 1: Unknown schedule "@REBOOT"'],
    ['hello world\n', 'Line 1: "hello world" is not a job, a variable or a comment'],
  ])('%j: %s', (text, problem) => {
    expect(validateCrontab(text)).toBe(problem)
  })
})

describe('a crontab written with carriage returns', () => {
  const text = '# Nightly\r\nSHELL=/bin/sh\r\nA = 1\n0 1 * * * echo a\rb > /tmp/x\r\n\r\n\n'
  const entries = parseCrontab(text)

  it('marks the lines that end in one and reads them as the daemon does', () => {
    expect(carriageReturnLines(text)).toEqual([1, 2, 4, 5])
    const [shell, a, job] = entries.filter((entry) => entry.kind !== 'other')
    expect(shell).toMatchObject({ name: 'SHELL', value: '/bin/sh', cr: true })
    expect(a.cr).toBeUndefined()
    // A carriage return inside the command is the command's own.
    expect(job).toMatchObject({ label: '', command: 'echo a\rb > /tmp/x', cr: true })
    expect(daemonCommand(job)).toBe('echo a\rb > /tmp/x\r')
  })

  it('writes back every line it did not change as it was read, and strips only when asked', () => {
    expect(serializeCrontab(entries)).toBe('# Nightly\r\nSHELL=/bin/sh\r\nA = 1\n0 1 * * * echo a\rb > /tmp/x\r\n')
    const toggled = entries.map((entry) => (entry.kind === 'job' ? { ...entry, enabled: false } : entry))
    expect(serializeCrontab(toggled)).toBe('# Nightly\r\nSHELL=/bin/sh\r\nA = 1\n# 0 1 * * * echo a\rb > /tmp/x\n')
    expect(withoutCarriageReturns(serializeCrontab(entries))).toBe(
      '# Nightly\nSHELL=/bin/sh\nA = 1\n0 1 * * * echo a\rb > /tmp/x\n',
    )
  })
})

describe('the command the shell runs and its standard input', () => {
  it.each([
    ['/bin/true', '/bin/true', null],
    ['date +\\%F % ignored', 'date +%F ', ' ignored'],
    ['cat %line one%line two%', 'cat ', 'line one\nline two\n'],
    ['mail -s x root%100\\% sure%\\n stays\\', 'mail -s x root', '100% sure\n\\n stays\\'],
    // A backslash before a backslash is no escape of the "%" after it.
    ['echo a\\\\%in', 'echo a\\\\', 'in'],
    ['%', '', ''],
  ])('%s', (command, run, input) => {
    expect(splitCommand(command)).toEqual({ run, input })
  })
})

describe('the command the shell runs', () => {
  it.each([
    ['/bin/true', '/bin/true'],
    ['date +\\%F % ignored', 'date +%F '],
    ['echo 100\\% done %then stdin', 'echo 100% done '],
    ['%all input', ''],
  ])('%s', (command, shown) => {
    expect(displayCommand(command)).toBe(shown)
  })
})
