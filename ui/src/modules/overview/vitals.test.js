import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { readFixture } from '../../testing/fixtures.js'
import { realCoreUnavailable, startRealCore } from '../../testing/realCore.js'
import { cpuShare, parseVitals, percentOf, percentTone, sessionsText, vitalsCommand } from './vitals.js'

const fixture = (name) => readFixture(import.meta.url, name)

// A vitals output whose CPU section holds the given lines.
const withCpu = (...cpu) => `==CPU\n${cpu.join('\n')}\n==LOAD\n0.5 0.25 1 1/1 1\n`

describe('parsing real output of Debian 12', () => {
  it('as root: every section of the record', () => {
    const { vitals, sample } = parseVitals(fixture('vitals-root.txt'))
    expect(vitals).toEqual({
      uptime: 2475.79,
      load: [69.1, 62.81, 45.6],
      cores: 8,
      cpuModel: 'AMD EPYC',
      kernel: '6.18.44-fc-v2633',
      memTotal: 24682084 * 1024,
      memAvail: 180240 * 1024,
      swapTotal: 0,
      swapFree: 0,
      disks: [{ fs: '/dev/vda', size: 270553174016, used: 22871650304, avail: 79873630208, mount: '/' }],
      ips: ['192.0.2.2', 'fd00::2'],
      procs: 376,
      users: 0,
      cpuPct: null,
    })
    expect(sample).toEqual([1212916, 24884, 397612, 324512, 2057, 0, 2753, 0, 0, 0])
  })

  it('as a plain user, the next refresh: the CPU share from the two samples', () => {
    const first = parseVitals(fixture('vitals-root.txt'))
    const { vitals } = parseVitals(fixture('vitals-user.txt'), { sample: first.sample, cpuPct: null })
    // idle and iowait did not move while 3376 + 470 + 909 + 1 ticks passed.
    expect(vitals.cpuPct).toBe(100)
    expect(vitals.procs).toBe(369)
  })
})

describe('the CPU share', () => {
  it('is 20 % when idle and iowait rise by 400 while the sum rises by 500', () => {
    const before = [100, 0, 100, 1000, 0, 0, 0, 0]
    const after = [150, 0, 150, 1300, 100, 0, 0, 0]
    expect(cpuShare(before, after).toFixed(1)).toBe('20.0')
  })

  it('needs an earlier sample, four counters and time passed; keeps the last share meanwhile', () => {
    expect(cpuShare(null, [1, 2, 3, 4])).toBe(null)
    expect(cpuShare([1, 2, 3], [1, 2, 3])).toBe(null)
    expect(cpuShare([1, 2, 3, 4], [1, 2, 3, 4])).toBe(null)
    const { vitals, sample } = parseVitals(withCpu('2', 'cpu 1 2 3'), { sample: [1, 2, 3, 4], cpuPct: 42 })
    expect([vitals.cpuPct, sample]).toEqual([42, [1, 2, 3, 4]])
  })

  it('counts a missing iowait as 0 and stays within 0..100', () => {
    expect(cpuShare([0, 0, 0, 10], [5, 0, 5, 20])).toBe(50)
    expect(cpuShare([0, 0, 0, 10, 10], [40, 0, 0, 10, 0])).toBe(100)
  })

  it('a server without "model name" has an empty model and still gives a share from the second refresh', () => {
    const first = parseVitals(withCpu('4', 'cpu 10 0 10 80'))
    expect(first.vitals).toMatchObject({ cpuModel: '', cores: 4, cpuPct: null, load: [0.5, 0.25, 1] })
    const second = parseVitals(withCpu('4', 'cpu 20 0 20 160'), { sample: first.sample, cpuPct: null })
    expect(second.vitals.cpuPct).toBeCloseTo(20)
  })
})

describe('the other sections', () => {
  it('keeps a mount point with blanks whole and drops file systems of size 0', () => {
    const { vitals } = parseVitals(
      '==DISK\n/dev/sdb1 1000 250 750 25% /mnt/my disk\n\nproc 0 0 0 - /proc\n==IP\n 10.0.0.5 \n\n',
    )
    expect(vitals.disks).toEqual([{ fs: '/dev/sdb1', size: 1000, used: 250, avail: 750, mount: '/mnt/my disk' }])
    expect(vitals.ips).toEqual(['10.0.0.5'])
  })

  it('reads an empty output as zeros, one core and no share', () => {
    expect(parseVitals('').vitals).toMatchObject({ uptime: 0, load: [0, 0, 0], cores: 1, kernel: '', cpuPct: null })
  })
})

it.each([
  [90, 'warn'],
  [90.1, 'danger'],
  [75, ''],
  [75.5, 'warn'],
  [0, ''],
])('a percentage of %s has the tone "%s"', (pct, tone) => {
  expect(percentTone(pct)).toBe(tone)
})

it('a zero total is 0 %; one session is singular', () => {
  expect(percentOf(5, 0)).toBe(0)
  expect(sessionsText(3, 1)).toBe('3 processes, 1 session')
  expect(sessionsText(3, 0)).toBe('3 processes, 0 sessions')
})

describe.skipIf(realCoreUnavailable())('through the real core and the test server', () => {
  let core
  beforeAll(async () => {
    core = await startRealCore()
  })
  afterAll(async () => core?.stop(), 30000)

  it('two refreshes as the login user give a full record and a CPU share', async () => {
    const first = parseVitals(await core.session.run(vitalsCommand))
    await new Promise((resolve) => setTimeout(resolve, 300))
    const { vitals } = parseVitals(await core.session.run(vitalsCommand), { sample: first.sample, cpuPct: null })
    expect(vitals.memTotal).toBeGreaterThan(0)
    expect(vitals.kernel).toBe((await core.session.run('uname -r')).trim())
    expect(vitals.disks.map((disk) => disk.mount)).toContain('/')
    expect(vitals.cpuPct).toBeGreaterThanOrEqual(0)
    expect(vitals.cpuPct).toBeLessThanOrEqual(100)
    expect(vitals.users).toBeTypeOf('number')
  })
})
