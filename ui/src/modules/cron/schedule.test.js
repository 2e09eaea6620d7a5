import { describe, expect, it } from 'vitest'
import {
  describeSchedule,
  nextRun,
  nextRuns,
  parseSchedule,
  schedulePresets,
  validateSchedule,
  wallMatches,
} from './schedule.js'
import { serverTimeText, wallClock } from './serverTime.js'
import { CRONTAB_ACCEPTS, CRONTAB_REJECTS, REFUSED_ON_PURPOSE } from './fixtures/scheduleCases.js'

describe('validating a schedule', () => {
  it.each(CRONTAB_ACCEPTS)('%s is valid', (schedule) => {
    expect(validateSchedule(schedule)).toBe('')
  })
  it.each([...CRONTAB_REJECTS, ...REFUSED_ON_PURPOSE])('%s: %s', (schedule, message) => {
    expect(validateSchedule(schedule)).toBe(message)
  })
  it('needs five fields, and every preset is valid', () => {
    expect(validateSchedule('* * * *')).toBe('A schedule needs 5 fields: minute hour day-of-month month day-of-week')
    expect(validateSchedule('  @reboot ')).toBe('')
    expect(schedulePresets.filter((preset) => validateSchedule(preset.schedule))).toEqual([])
  })
  it('reads 7 as Sunday and names in any case', () => {
    expect([...parseSchedule('* * * * 7').weekdays]).toEqual([0])
    expect([...parseSchedule('* * * JUN-aug *').months]).toEqual([6, 7, 8])
    expect([...parseSchedule('*/20 * * * *').minutes]).toEqual([0, 20, 40])
  })
})

describe('describing a schedule', () => {
  it.each([
    ['@reboot', 'At system startup'],
    ['@annually', 'Once a year (Jan 1st, 00:00)'],
    ['@hourly', 'Every hour'],
    ['* * * * *', 'Every minute'],
    ['*/5 * * * *', 'Every 5 minutes'],
    ['0 * * * *', 'Every hour'],
    ['7 * * * *', 'Every hour at :07'],
    ['30 */6 * * *', 'Every 6 hours at :30'],
    ['0 3 * * *', 'Daily at 03:00'],
    ['5 3,15 * * *', 'At 03:05, 15:05'],
    ['0 9 * * 1-5', 'At 09:00 on weekdays'],
    ['0 10 * * 6,0', 'At 10:00 on weekends'],
    ['0 0 1 1 *', 'At 00:00 on day 1 of the month in January'],
    ['0 0 * jan-mar 7', 'At 00:00 in January\u2013March on Sunday'],
    ['0 0 * 12 mon,fri', 'At 00:00 in December on Monday, Friday'],
    ['5/10 * * * *', 'Invalid schedule'],
    ['1-5 * 1-5 * *', 'Minute 1\u20135 on day 1\u20135 of the month'],
    ['*/15 8-17 * * *', 'Minute every 15 past hour 8\u201317'],
    ['0-30/10 * * * *', 'Minute every 10 from 0\u201330'],
    ['* 2 * * *', 'Every minute past hour 2'],
  ])('%s reads "%s"', (schedule, text) => {
    expect(describeSchedule(schedule)).toBe(text)
  })
})

const at = (text) => new Date(text)
const iso = (date) => date?.toISOString() ?? null

describe('the next run', () => {
  it.each([
    ['0 * * * *', 0, '2026-05-04T10:00:30Z', '2026-05-04T11:00:00.000Z'],
    ['* * * * *', 0, '2026-05-04T10:00:30Z', '2026-05-04T10:01:00.000Z'],
    ['0 3 * * *', 330, '2026-05-04T00:00:00Z', '2026-05-04T21:30:00.000Z'],
    ['0 3 * * *', 'Asia/Kolkata', '2026-05-04T00:00:00Z', '2026-05-04T21:30:00.000Z'],
    ['0 3 * * *', -300, '2026-05-04T00:00:00Z', '2026-05-04T08:00:00.000Z'],
    ['0 0 30 2 *', 0, '2026-05-04T00:00:00Z', null],
    ['@reboot', 0, '2026-05-04T00:00:00Z', null],
    ['61 * * * *', 0, '2026-05-04T00:00:00Z', null],
    // Friday 1 May 2026: neither day field starts with "*", so the 1st or a Monday.
    ['0 0 1 * 1', 0, '2026-04-28T00:00:00Z', '2026-05-01T00:00:00.000Z'],
    ['0 0 1 * 1', 0, '2026-05-01T00:00:00Z', '2026-05-04T00:00:00.000Z'],
    // "*/2" starts with "*": odd days that are Mondays only (4 May is even).
    ['0 3 */2 * 1', 0, '2026-05-01T00:00:00Z', '2026-05-11T03:00:00.000Z'],
    ['0 0 29 2 *', 0, '2026-03-01T00:00:00Z', '2028-02-29T00:00:00.000Z'],
  ])('%s in %s from %s', (schedule, zone, start, expected) => {
    expect(iso(nextRun(schedule, zone, at(start)))).toBe(expected)
  })

  it('stays on the wall clock across daylight-saving changes', () => {
    const berlin = (schedule, start) => iso(nextRun(schedule, 'Europe/Berlin', at(start)))
    // Summer time in Berlin begins 29 March 2026 at 02:00 (01:00 UTC).
    expect(berlin('0 3 * * *', '2026-03-28T12:00:00Z')).toBe('2026-03-29T01:00:00.000Z')
    expect(berlin('0 3 * * *', '2026-03-29T12:00:00Z')).toBe('2026-03-30T01:00:00.000Z')
    // A fixed time in the skipped hour runs at the change; a wildcard one skips it.
    expect(berlin('30 2 * * *', '2026-03-28T12:00:00Z')).toBe('2026-03-29T01:00:00.000Z')
    expect(berlin('*/30 2 * * *', '2026-03-28T12:00:00Z')).toBe('2026-03-30T00:00:00.000Z')
    // Winter time returns 25 October at 03:00: the hour from 02:00 runs twice.
    expect(berlin('30 2 * * *', '2026-10-25T00:00:00Z')).toBe('2026-10-25T00:30:00.000Z')
    expect(berlin('30 2 * * *', '2026-10-25T00:31:00Z')).toBe('2026-10-26T01:30:00.000Z')
    expect(berlin('30 * * * *', '2026-10-25T00:31:00Z')).toBe('2026-10-25T01:30:00.000Z')
  })

  it('gives three runs one after another', () => {
    expect(nextRuns('*/20 * * * *', 0, 3, at('2026-05-04T10:00:00Z')).map(iso)).toEqual([
      '2026-05-04T10:20:00.000Z',
      '2026-05-04T10:40:00.000Z',
      '2026-05-04T11:00:00.000Z',
    ])
  })

  it('writes run times on the server clock', () => {
    const now = at('2026-05-04T17:00:00Z')
    expect(serverTimeText(at('2026-05-04T21:05:00Z'), 0, now)).toBe('today 21:05')
    expect(serverTimeText(at('2026-05-04T21:05:00Z'), 'Asia/Kolkata', now)).toBe('2026-05-05 02:35')
    expect(serverTimeText(at('2026-05-05T02:00:00Z'), -300, now)).toBe('today 21:00')
  })
})

// What the daemon does, minute by minute: every minute of the clock runs the
// jobs due then; a repeated stretch runs wildcard jobs only, and a skipped one
// runs the fixed-time jobs due in it at the change.
function bruteForceNextRun(schedule, zone, start) {
  const parsed = parseSchedule(schedule)
  const MINUTE = 60_000
  const from = Math.floor(start.getTime() / MINUTE) * MINUTE + MINUTE
  let highest = wallClock(from - 4 * 3_600_000, zone).ms
  for (let instant = from - 4 * 3_600_000 + MINUTE; instant < from + 400 * 86_400_000; instant += MINUTE) {
    const wall = wallClock(instant, zone)
    const previous = wallClock(instant - MINUTE, zone).ms
    let runs = false
    if (wall.ms - previous > MINUTE && wall.ms - previous <= 3 * 3_600_000) {
      runs = wallMatches(parsed, wall)
      for (let skipped = previous + MINUTE; skipped < wall.ms && !parsed.wildcard; skipped += MINUTE)
        runs ||= wallMatches(parsed, wallClock(skipped, 0))
    } else runs = wallMatches(parsed, wall) && (parsed.wildcard || wall.ms > highest)
    highest = Math.max(highest, wall.ms)
    if (runs && instant >= from) return new Date(instant)
  }
  return null
}

describe('the next run against a minute-by-minute walk of the clock', () => {
  const schedules = [
    '*/7 * * * *',
    '30 2 * * *',
    '0 3 */2 * 1',
    '15 1-3 * * 0',
    '0 0 1 * 1',
    '45 */2 * * *',
    '0 2 * 3,10 *',
    '@daily',
    '@hourly',
  ]
  const starts = [
    ['Europe/Berlin', '2026-03-28T22:10:00Z'],
    ['Europe/Berlin', '2026-10-24T23:50:00Z'],
    ['America/New_York', '2026-03-08T05:55:00Z'],
    ['America/New_York', '2026-11-01T04:40:00Z'],
    ['Australia/Lord_Howe', '2026-04-04T14:20:00Z'],
    ['Australia/Lord_Howe', '2026-10-03T14:50:00Z'],
    ['America/St_Johns', '2026-06-01T00:00:00Z'],
    [330, '2026-06-01T00:00:00Z'],
  ]
  it.each(starts)('in %s from %s', (zone, start) => {
    for (const schedule of schedules) {
      let from = at(start)
      for (let i = 0; i < 6; i++) {
        const expected = bruteForceNextRun(schedule, zone, from)
        const found = nextRun(schedule, zone, from)
        expect([schedule, i, iso(found)]).toEqual([schedule, i, iso(expected)])
        if (!found) break
        from = new Date(found.getTime() + 1000)
      }
    }
  })
})
