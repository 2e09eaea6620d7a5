// Cron schedules: the five fields, what the crontab tool accepts, when the
// daemon runs a job next, and a plain-English reading for the page.
import { wallClock, zoneInstants, transitionAfter } from './serverTime.js'

export const scheduleShortcuts = [
  '@reboot',
  '@yearly',
  '@annually',
  '@monthly',
  '@weekly',
  '@daily',
  '@midnight',
  '@hourly',
]

export const shortcutSchedules = {
  '@yearly': '0 0 1 1 *',
  '@annually': '0 0 1 1 *',
  '@monthly': '0 0 1 * *',
  '@weekly': '0 0 * * 0',
  '@daily': '0 0 * * *',
  '@midnight': '0 0 * * *',
  '@hourly': '0 * * * *',
}

export const monthNames = ['jan', 'feb', 'mar', 'apr', 'may', 'jun', 'jul', 'aug', 'sep', 'oct', 'nov', 'dec']
export const dayNames = ['sun', 'mon', 'tue', 'wed', 'thu', 'fri', 'sat']
export const monthNamesLong = [
  'January',
  'February',
  'March',
  'April',
  'May',
  'June',
  'July',
  'August',
  'September',
  'October',
  'November',
  'December',
]
export const dayNamesLong = ['Sunday', 'Monday', 'Tuesday', 'Wednesday', 'Thursday', 'Friday', 'Saturday']

export const fieldSpecs = [
  { name: 'minute', min: 0, max: 59 },
  { name: 'hour', min: 0, max: 23 },
  { name: 'day of month', min: 1, max: 31 },
  { name: 'month', min: 1, max: 12, names: monthNames, offset: 1 },
  { name: 'day of week', min: 0, max: 7, names: dayNames, offset: 0 },
]

export const schedulePresets = [
  { label: 'Every minute', schedule: '* * * * *' },
  { label: 'Every 5 minutes', schedule: '*/5 * * * *' },
  { label: 'Every 15 minutes', schedule: '*/15 * * * *' },
  { label: 'Every 30 minutes', schedule: '*/30 * * * *' },
  { label: 'Hourly', schedule: '0 * * * *' },
  { label: 'Every 6 hours', schedule: '0 */6 * * *' },
  { label: 'Daily at midnight', schedule: '0 0 * * *' },
  { label: 'Daily at 03:00', schedule: '0 3 * * *' },
  { label: 'Weekly (Sunday 00:00)', schedule: '0 0 * * 0' },
  { label: 'Weekdays at 09:00', schedule: '0 9 * * 1-5' },
  { label: 'Monthly (1st, 00:00)', schedule: '0 0 1 * *' },
  { label: 'Yearly (Jan 1st)', schedule: '0 0 1 1 *' },
  { label: 'At reboot', schedule: '@reboot' },
]

export const fieldItem = String.raw`(?:\*|\d+|[A-Za-z]{3})(?:-(?:\d+|[A-Za-z]{3}))?(?:\/\d+)?`
export const fieldPattern = new RegExp(`^${fieldItem}(?:,${fieldItem})*$`)

// One item as the crontab tool reads it: a star or a value or a range of two,
// then an optional step. It reads a whole run of letters and digits as one
// value, so "5x" and "monday" are refused rather than cut short.
const ITEM = /^(?:(\*)|([A-Za-z0-9]+)(?:-([A-Za-z0-9]+))?)(?:\/([A-Za-z0-9]*))?$/

const SCHEDULE_FIELDS_ERROR = 'A schedule needs 5 fields: minute hour day-of-month month day-of-week'

class ScheduleError extends Error {}
const fail = (message) => {
  throw new ScheduleError(message)
}

export function parseCronValue(text, spec) {
  const lower = text.toLowerCase()
  if (spec.names?.includes(lower)) return spec.names.indexOf(lower) + spec.offset
  if (!/^\d+$/.test(text)) fail(`Invalid value "${text}"`)
  const value = Number(text)
  if (value < spec.min || value > spec.max) fail(`Value ${value} out of range ${spec.min}-${spec.max}`)
  return value
}

// The values of one field. A step needs a star or a range before it: the
// crontab tool refuses "5/10".
export function parseCronField(text, spec) {
  const values = new Set()
  let bareStar = false
  for (const item of text.split(',')) {
    const match = ITEM.exec(item)
    if (!match) fail(`Invalid value "${item}"`)
    const [, star, first, last, stepText] = match
    let step = 1
    if (stepText !== undefined) {
      if (!/^\d+$/.test(stepText) || Number(stepText) < 1) fail(`Invalid step in "${item}"`)
      step = Number(stepText)
    }
    let start, end
    if (star) {
      start = spec.min
      end = spec.max
      if (stepText === undefined) bareStar = true
    } else if (last !== undefined) {
      start = parseCronValue(first, spec)
      end = parseCronValue(last, spec)
      // The daemon runs a range whose start is past its end at no time at all.
      if (start > end) fail(`Invalid range "${first}-${last}"`)
    } else {
      if (stepText !== undefined) fail(`A step needs a range or * in "${item}"`)
      start = end = parseCronValue(first, spec)
    }
    for (let value = start; value <= end; value += step) values.add(spec.max === 7 && value === 7 ? 0 : value)
  }
  return { values, bareStar }
}

// The five value sets and what the daemon reads from how the fields begin: a
// day field starting with "*" makes the two day fields combine with AND, and a
// minute or hour starting with "*" makes a wildcard job, which daylight-saving
// changes do not shift.
export function parseSchedule(schedule) {
  let text = String(schedule).trim()
  if (text.startsWith('@')) {
    if (!(text in shortcutSchedules)) fail(`Unknown schedule "${text}"`)
    text = shortcutSchedules[text]
  }
  const parts = text.split(/\s+/)
  if (parts.length !== 5) fail(SCHEDULE_FIELDS_ERROR)
  const [minutes, hours, days, months, weekdays] = parts.map((part, i) => parseCronField(part, fieldSpecs[i]).values)
  return {
    minutes,
    hours,
    days,
    months,
    weekdays,
    dayStar: parts[2].startsWith('*'),
    weekdayStar: parts[4].startsWith('*'),
    wildcard: parts[0].startsWith('*') || parts[1].startsWith('*'),
  }
}

export function validateSchedule(schedule) {
  if (String(schedule).trim() === '@reboot') return ''
  try {
    parseSchedule(schedule)
    return ''
  } catch (error) {
    if (error instanceof ScheduleError) return error.message
    throw error
  }
}

function compiled(schedule) {
  if (String(schedule).trim() === '@reboot') return null
  try {
    return parseSchedule(schedule)
  } catch (error) {
    if (error instanceof ScheduleError) return null
    throw error
  }
}

// Debian's cron: with either day field starting with "*" a day must match
// both; only with neither does a match of one of them suffice.
export function dayMatches(parsed, date) {
  const inDays = parsed.days.has(date.day)
  const inWeekdays = parsed.weekdays.has(date.weekday)
  if (parsed.dayStar || parsed.weekdayStar) return inDays && inWeekdays
  return inDays || inWeekdays
}

export function wallMatches(parsed, wall) {
  return (
    parsed.minutes.has(wall.minute) &&
    parsed.hours.has(wall.hour) &&
    parsed.months.has(wall.month) &&
    dayMatches(parsed, wall)
  )
}

const MINUTE = 60_000
const DAY = 86_400_000
const SEARCH_DAYS = 1830
// A clock change of up to this much is a daylight-saving change to the daemon.
export const SMALL_CLOCK_CHANGE = 3 * 60 * MINUTE

// The instants at which the daemon starts a job due at one wall-clock minute
// (given as milliseconds of the wall clock read as UTC). A repeated hour runs
// only wildcard jobs again; a skipped hour runs fixed-time jobs at the change.
function runInstants(parsed, wall, zone) {
  const instants = zoneInstants(wall, zone)
  if (instants.length > 1) return parsed.wildcard ? instants : instants.slice(0, 1)
  if (instants.length === 1) return instants
  if (parsed.wildcard) return []
  const change = transitionAfter(wall, zone)
  return change === null ? [] : [change]
}

// The next start of a job strictly after `start` (a Date), in the server's time
// zone: an IANA name, or a fixed offset from UTC in minutes where no name is
// known. Answers a Date, or null for "@reboot", an invalid schedule, or none
// within five years.
export function nextRun(schedule, zone, start = new Date()) {
  const parsed = compiled(schedule)
  if (!parsed) return null
  const from = Math.floor(start.getTime() / MINUTE) * MINUTE + MINUTE
  const minutes = [...parsed.minutes].sort((a, b) => a - b)
  const hours = [...parsed.hours].sort((a, b) => a - b)
  const fromWall = wallClock(from, zone).ms
  // From a day before: a repeated hour can put a run after the start whose
  // clock reads earlier.
  const first = new Date(fromWall - DAY)
  let dayStart = Date.UTC(first.getUTCFullYear(), first.getUTCMonth(), first.getUTCDate())
  let best = null
  let bestWall = Infinity
  for (let i = 0; i <= SEARCH_DAYS + 1; i++, dayStart += DAY) {
    if (dayStart > bestWall + SMALL_CLOCK_CHANGE) break
    const date = new Date(dayStart)
    const day = { month: date.getUTCMonth() + 1, day: date.getUTCDate(), weekday: date.getUTCDay() }
    if (!parsed.months.has(day.month) || !dayMatches(parsed, day)) continue
    for (const hour of hours) {
      for (const minute of minutes) {
        const wall = dayStart + hour * 3_600_000 + minute * MINUTE
        if (wall < fromWall - SMALL_CLOCK_CHANGE) continue
        if (wall > bestWall + SMALL_CLOCK_CHANGE) break
        for (const instant of runInstants(parsed, wall, zone)) {
          if (instant >= from && (best === null || instant < best)) {
            best = instant
            bestWall = wallClock(instant, zone).ms
          }
        }
      }
    }
  }
  return best === null ? null : new Date(best)
}

// The next `count` runs, each search starting one second after the last run.
export function nextRuns(schedule, zone, count, start = new Date()) {
  const runs = []
  let from = start
  while (runs.length < count) {
    const run = nextRun(schedule, zone, from)
    if (!run) break
    runs.push(run)
    from = new Date(run.getTime() + 1000)
  }
  return runs
}

const pad2 = (value) => String(value).padStart(2, '0')
const DIGITS = /^\d+$/
const STAR_STEP = /^\*\/(\d+)$/

function nameOf(text, spec, names) {
  if (!names) return text
  const lower = text.toLowerCase()
  const value = spec.names.includes(lower) ? spec.names.indexOf(lower) + spec.offset : Number(text)
  if (!Number.isInteger(value)) return text
  return names[(((value - spec.offset) % names.length) + names.length) % names.length]
}

export function describeField(text, spec, names) {
  return text
    .split(',')
    .map((item) => {
      const [base, step] = item.split('/')
      let reads
      if (base === '*') reads = ''
      else if (base.includes('-')) {
        const [from, to] = base.split('-')
        reads = `${nameOf(from, spec, names)}\u2013${nameOf(to, spec, names)}`
      } else reads = nameOf(base, spec, names)
      if (step === undefined) return reads
      return reads ? `every ${step} from ${reads}` : `every ${step}`
    })
    .join(', ')
}

const SHORTCUT_DESCRIPTIONS = {
  '@reboot': 'At system startup',
  '@yearly': 'Once a year (Jan 1st, 00:00)',
  '@annually': 'Once a year (Jan 1st, 00:00)',
  '@monthly': 'Monthly (1st, 00:00)',
  '@weekly': 'Weekly (Sunday 00:00)',
  '@daily': 'Daily at 00:00',
  '@midnight': 'Daily at 00:00',
  '@hourly': 'Every hour',
}

function timePart(m, h) {
  if (m === '*' && h === '*') return 'Every minute'
  if (STAR_STEP.test(m) && h === '*') return `Every ${STAR_STEP.exec(m)[1]} minutes`
  if (DIGITS.test(m) && h === '*') return m === '0' ? 'Every hour' : `Every hour at :${pad2(m)}`
  if (DIGITS.test(m) && STAR_STEP.test(h)) return `Every ${STAR_STEP.exec(h)[1]} hours at :${pad2(m)}`
  if (DIGITS.test(m) && DIGITS.test(h)) return `At ${pad2(h)}:${pad2(m)}`
  if (DIGITS.test(m) && /^\d+(,\d+)+$/.test(h))
    return `At ${h
      .split(',')
      .map((hour) => `${pad2(hour)}:${pad2(m)}`)
      .join(', ')}`
  let text = m === '*' ? 'every minute' : `minute ${describeField(m, fieldSpecs[0])}`
  if (h !== '*') text += ` past hour ${describeField(h, fieldSpecs[1])}`
  return text[0].toUpperCase() + text.slice(1)
}

export function describeSchedule(schedule) {
  const text = String(schedule).trim()
  if (SHORTCUT_DESCRIPTIONS[text]) return SHORTCUT_DESCRIPTIONS[text]
  if (validateSchedule(text)) return 'Invalid schedule'
  const [m, h, D, M, W] = text.split(/\s+/)
  const time = timePart(m, h)
  if (D === '*' && M === '*' && W === '*' && DIGITS.test(m) && DIGITS.test(h)) return `Daily ${time.toLowerCase()}`
  const parts = [time]
  if (D !== '*') parts.push(`on day ${describeField(D, fieldSpecs[2])} of the month`)
  if (M !== '*') parts.push(`in ${describeField(M, fieldSpecs[3], monthNamesLong)}`)
  if (W === '1-5') parts.push('on weekdays')
  else if (W === '0,6' || W === '6,0') parts.push('on weekends')
  else if (W !== '*') parts.push(`on ${describeField(W, fieldSpecs[4], dayNamesLong)}`)
  return parts.join(' ')
}
