import { describe, expect, it } from 'vitest'
import { runSandboxed, sandboxUnavailable } from './testing/sandbox.js'
import {
  cleanupItems,
  cleanupProbe,
  cleanupScript,
  parseCleanupValues,
  preselectedIds,
  selectedBytes,
} from './cleanup.js'

const VALUES = parseCleanupValues(
  'pkgcache=1000\njournal=0\nrotated=\ntmp=500\ncrash=20\nautoremove=3\nfree=123456\nnoise\n',
)

describe('the cleanup choices', () => {
  it('apt with systemd: every item in order, with the measured sizes and the package count', () => {
    const items = cleanupItems('apt', VALUES, true)
    expect(items.map((i) => [i.id, i.bytes, i.count, i.default])).toEqual([
      ['pkgcache', 1000, null, true],
      ['autoremove', null, 3, true],
      ['journal', 0, null, true],
      ['rotated', null, null, true],
      ['tmp', 500, null, false],
      ['crash', 20, null, true],
    ])
    expect(items.map((i) => String(i.cmd)).slice(0, 3)).toEqual([
      'apt-get clean',
      'DEBIAN_FRONTEND=noninteractive apt-get -y autoremove --purge',
      'journalctl --vacuum-size=200M',
    ])
    expect(items[1]).toMatchObject({ label: 'Unused packages & old kernels', hint: 'apt-get autoremove --purge' })
  })

  it('without a package manager or systemd there is no package cache, autoremove or journal', () => {
    expect(cleanupItems(null, new Map(), false).map((i) => i.id)).toEqual(['rotated', 'tmp', 'crash'])
    expect(cleanupItems('zypper', new Map(), false).map((i) => i.id)).toEqual(['pkgcache', 'rotated', 'tmp', 'crash'])
    expect(cleanupItems('dnf', new Map(), true).find((i) => i.id === 'autoremove')).toMatchObject({
      count: null,
      hint: 'dnf autoremove',
    })
  })

  it('preselects what is on by default and has something to free, unmeasured counting as something', () => {
    const items = cleanupItems('apt', VALUES, true)
    expect([...preselectedIds(items)]).toEqual(['pkgcache', 'autoremove', 'rotated', 'crash'])
    expect(selectedBytes(items, new Set(['pkgcache', 'rotated', 'tmp']))).toBe(1500)
  })

  it('the script measures before and after and goes on past a failed item', () => {
    const [cache, , , , , crash] = cleanupItems('apt', VALUES, true)
    expect(String(cleanupScript([cache, crash])).split('\n')).toEqual([
      "B=$(df -PB1 / | awk 'NR==2 {print $4}')",
      `echo '==> Package cache'; apt-get clean || echo "(failed)"`,
      `echo '==> Crash reports'; rm -rf /var/crash/* || echo "(failed)"`,
      "A=$(df -PB1 / | awk 'NR==2 {print $4}')",
      'echo; echo "Freed on /: $(( (A - B) / 1048576 )) MiB"',
    ])
  })

  it('the probe begins with a line feed and prints every key', () => {
    expect(cleanupProbe.text.startsWith('\nsz() {')).toBe(true)
    for (const key of ['pkgcache', 'journal', 'rotated', 'tmp', 'crash', 'autoremove', 'free'])
      expect(cleanupProbe.text).toContain(`echo "${key}=`)
  })
})

const noSandbox = sandboxUnavailable()

describe.skipIf(noSandbox)('on a /var/log of its own', () => {
  // Rotated: numbered, dated and compressed siblings of a live log. Kept: the
  // live logs, a database's binary log, a log written compressed, and a
  // numbered file that belongs to no log.
  const LOGS = {
    syslog: 'live\n',
    'syslog.1': '1234567890\n',
    'syslog.2.gz': 'gz',
    'dpkg.log': 'live\n',
    'dpkg.log.1': 'x',
    'apt/history.log': 'live\n',
    'apt/history.log.1.gz': 'xyz',
    'apt/eipp.log.xz': 'live, compressed',
    messages: 'live\n',
    'messages-20240101': 'dated',
    'Xorg.0.log': 'live\n',
    'Xorg.0.log.old': 'old',
    'mysql/mysql-bin.000001': 'binary log',
    'mysql/mysql-bin.index': './mysql-bin.000001\n',
    'installer/status.9': 'no live sibling',
  }
  const ROTATED = [
    'syslog.1',
    'syslog.2.gz',
    'dpkg.log.1',
    'apt/history.log.1.gz',
    'messages-20240101',
    'Xorg.0.log.old',
  ]
  const rotatedBytes = ROTATED.reduce((sum, name) => sum + LOGS[name].length, 0)

  it('the probe measures only the rotated logs', () => {
    const run = runSandboxed(cleanupProbe, {
      varLog: LOGS,
      stubs: { 'apt-get': 'echo "Remv old-kernel"; echo "Remv lib1"' },
    })
    expect(run.code).toBe(0)
    const values = parseCleanupValues(run.stdout)
    expect(values.get('rotated')).toBe(String(rotatedBytes))
    expect(values.get('autoremove')).toBe('2')
    expect(cleanupItems('apt', values, false).find((i) => i.id === 'autoremove').packages).toEqual([
      'old-kernel',
      'lib1',
    ])
    expect(values.get('free')).toMatch(/^\d+$/)
    expect(values.get('journal')).toBe('0')
  })

  it('"Rotated log files" removes those and nothing else', () => {
    const rotated = cleanupItems('apt', new Map(), false).find((i) => i.id === 'rotated')
    const run = runSandboxed(cleanupScript([rotated]), { varLog: LOGS })
    expect(run.code).toBe(0)
    expect(run.stdout).toMatch(/^==> Rotated log files\n\nFreed on \/: -?\d+ MiB\n$/)
    expect(Object.keys(run.varLogChanges).sort()).toEqual(ROTATED.map((name) => `/${name}`).sort())
    expect(Object.values(run.varLogChanges).every(([, after]) => after === null)).toBe(true)
  })

  it('a failed item is noted and the rest still run', () => {
    const [cache, , , , crash] = cleanupItems('apt', new Map(), false)
    const run = runSandboxed(cleanupScript([cache, crash]), { stubs: { 'apt-get': 'exit 1' } })
    expect(run.code).toBe(0)
    expect(run.stdout).toMatch(/^==> Package cache\n\(failed\)\n==> Crash reports\n\nFreed on/)
  })
})

if (noSandbox) it.skip(`the sandboxed runs: ${noSandbox}`, () => {})
