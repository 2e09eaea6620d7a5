import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { readFixture } from '../../testing/fixtures.js'
import { expectCleanScript } from '../../testing/scriptCheck.js'
import { realCoreUnavailable, startRealCore } from '../../testing/realCore.js'
import {
  PROCESS_LIST_COMMAND,
  VISIBLE_LIMIT,
  nextProcessSort,
  parseProcessList,
  processSummary,
  visibleProcesses,
} from './processList.js'

const fixture = (name) => readFixture(import.meta.url, name)

describe('parsing the listing', () => {
  it('reads the load, every process line and the kernel threads of a real listing', () => {
    const list = parseProcessList(fixture('ps-root.txt'))
    expect(list.load).toBe('33.87  22.77  10.56')
    expect(list.processes.length).toBe(42)
    expect(list.processes[0]).toMatchObject({ pid: 2, user: 'root', name: '[kthreadd]', kernel: true, etime: 916 })
    const ps = list.processes.find((p) => p.args.startsWith('ps -eo'))
    expect(ps).toMatchObject({ name: 'ps', kernel: false, cpu: 150, rss: 4956 * 1024, user: 'root' })
    expect(processSummary(list)).toBe('42 processes, load 33.87  22.77  10.56')
  })

  it('keeps no uptime from the fallback form, whose elapsed time is a clock text', () => {
    const list = parseProcessList(fixture('ps-fallback.txt'))
    expect(list.processes.length).toBeGreaterThan(0)
    expect(list.processes.every((p) => p.etime === 0)).toBe(true)
  })

  it.each([
    [
      'a kworker by its brackets',
      '900 1 root 0.0 0.0 0 I 5 [kworker/0:1-events]',
      { kernel: true, name: '[kworker/0:1-events]' },
    ],
    ['a child of kthreadd', '901 2 root 0.0 0.0 0 S 5 odd-thread', { kernel: true, name: 'odd-thread' }],
    [
      'a path with arguments',
      '902 1 www-data 1.5 2.0 10 S 5 /usr/sbin/nginx -g daemon off;',
      { name: 'nginx', user: 'www-data' },
    ],
    ['a trailing slash', '903 1 root 0 0 1 S 5 /opt/tool/ --run', { name: '/opt/tool/' }],
  ])('%s', (_, line, expected) => {
    expect(parseProcessList(`0.1 0.2 0.3 1/1 1\n${line}\n`).processes[0]).toMatchObject(expected)
  })

  it("leaves out the listing's own shells and everything below them, and reads the start times", () => {
    const output = [
      '0.1 0.2 0.3 1/1 1',
      '10 1 root 0 0 1 S 5 sshd: me@notty',
      '19 10 me 0 0 1 S 5 bash -c /bin/sh -c cat /proc/loadavg',
      '20 19 me 0 0 1 S 5 /bin/sh -c cat /proc/loadavg',
      '21 20 me 0 0 1 S 5 /bin/sh -c cat /proc/loadavg',
      '22 21 me 150 0 1 R 0 ps -eo pid=,ppid=',
      '23 20 me 0 0 1 S 0 sed -E s/x/y/',
      '30 1 me 0 0 1 S 5 sleep 300',
      '==start',
      '10 500',
      '30 700',
      'garbage line',
      '==own',
      '20',
      '19',
    ].join('\n')
    const list = parseProcessList(output)
    expect(list.processes.map((p) => [p.pid, p.start])).toEqual([
      [10, '500'],
      [30, '700'],
    ])
    expect(processSummary(list)).toBe('2 processes, load 0.1  0.2  0.3')
  })

  it('skips lines that are not process lines', () => {
    expect(parseProcessList('0 0 0 1/1 1\nps: unknown option\n\n').processes).toEqual([])
    expect(parseProcessList('').processes).toEqual([])
  })
})

describe('the rows shown', () => {
  const make = (pid, extra = {}) => ({
    pid,
    user: 'u',
    cpu: 0,
    mem: 0,
    rss: 0,
    etime: 0,
    args: 'x',
    name: 'x',
    kernel: false,
    ...extra,
  })

  it('filters by command line or user text, or by the exact pid', () => {
    const list = [make(12), make(120), make(7, { args: 'sleep 12' }), make(8, { user: 'u12' }), make(9)]
    expect(visibleProcesses(list, { filter: '12', sort: { key: 'pid', dir: 1 } }).map((p) => p.pid)).toEqual([7, 8, 12])
  })

  it('hides kernel threads when asked, and shows at most the limit', () => {
    const list = [...Array.from({ length: VISIBLE_LIMIT + 1 }, (_, i) => make(i + 10)), make(2, { kernel: true })]
    expect(visibleProcesses(list).length).toBe(VISIBLE_LIMIT)
    expect(visibleProcesses([make(2, { kernel: true })], { hideKernel: false }).length).toBe(1)
    expect(visibleProcesses([make(2, { kernel: true })]).length).toBe(0)
  })

  it('sorts numbers by value and texts in locale order, both ways', () => {
    const list = [make(3, { cpu: 9.5, name: 'b' }), make(1, { cpu: 10, name: 'a' }), make(2, { cpu: 0.1, name: 'C' })]
    expect(visibleProcesses(list, { sort: { key: 'cpu', dir: -1 } }).map((p) => p.pid)).toEqual([1, 3, 2])
    expect(visibleProcesses(list, { sort: { key: 'name', dir: 1 } }).map((p) => p.pid)).toEqual([1, 3, 2])
  })

  it('a header click turns the column round, or starts a number column descending', () => {
    const list = [make(1, { user: 'root' })]
    expect(nextProcessSort({ key: 'cpu', dir: -1 }, 'cpu', list)).toEqual({ key: 'cpu', dir: 1 })
    expect(nextProcessSort({ key: 'cpu', dir: 1 }, 'mem', list)).toEqual({ key: 'mem', dir: -1 })
    expect(nextProcessSort({ key: 'cpu', dir: 1 }, 'user', list)).toEqual({ key: 'user', dir: 1 })
    expect(nextProcessSort({ key: 'cpu', dir: 1 }, 'mem', [])).toEqual({ key: 'mem', dir: 1 })
  })
})

it('the command passes the script checks', () => {
  expectCleanScript(PROCESS_LIST_COMMAND)
})

describe.skipIf(realCoreUnavailable())('through the real core and the test server', () => {
  let core
  beforeAll(async () => {
    core = await startRealCore()
  })
  afterAll(async () => core?.stop(), 30000)

  it("shows none of its own command: of the login user only the connection's sshd is left", async () => {
    const output = await core.session.run(PROCESS_LIST_COMMAND)
    // The raw listing holds this very ps, run as the test server's own user.
    expect(output).toMatch(new RegExp(`^\\d+ \\d+ ${core.sshd.user} .* ps -eo pid=`, 'm'))
    const mine = parseProcessList(output).processes.filter((p) => p.user === core.sshd.user)
    expect(mine.length).toBeGreaterThan(0)
    expect(mine.map((p) => p.name)).toEqual(mine.map(() => 'sshd:'))
  })

  it('lists the test server itself, sshd among the processes', async () => {
    const list = parseProcessList(await core.session.run(PROCESS_LIST_COMMAND))
    expect(list.load).toMatch(/^[\d.]+ {2}[\d.]+ {2}[\d.]+$/)
    // OpenSSH names its processes after their role: "sshd: USER@notty".
    expect(list.processes.filter((p) => p.name === 'sshd:').map((p) => p.args)).toContain(
      `sshd: ${core.sshd.user}@notty`,
    )
    expect(list.processes.some((p) => p.etime > 0)).toBe(true)
  })
})
