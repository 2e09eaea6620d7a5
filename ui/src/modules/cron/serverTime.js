// The server's wall clock. A zone is an IANA name (its offsets follow the
// daylight-saving rules of the zone) or, where the server names none, a fixed
// offset from UTC in minutes. Wall-clock times are carried as milliseconds of
// that clock read as if it were UTC.

const MINUTE = 60_000
const HOUR = 3_600_000
const formatters = new Map()
const offsetCaches = new Map()

function formatter(zone) {
  let format = formatters.get(zone)
  if (!format) {
    format = new Intl.DateTimeFormat('en-US', {
      timeZone: zone,
      hourCycle: 'h23',
      year: 'numeric',
      month: 'numeric',
      day: 'numeric',
      hour: 'numeric',
      minute: 'numeric',
      second: 'numeric',
    })
    formatters.set(zone, format)
  }
  return format
}

// Whether this window knows the zone by that name.
export function knownZone(name) {
  if (typeof name !== 'string' || !name) return false
  try {
    formatter(name)
    return true
  } catch {
    return false
  }
}

function exactOffset(instant, zone) {
  const second = Math.floor(instant / 1000) * 1000
  const part = {}
  for (const { type, value } of formatter(zone).formatToParts(new Date(second))) part[type] = Number(value)
  const wall = Date.UTC(part.year, part.month - 1, part.day, part.hour, part.minute, part.second)
  return Math.round((wall - second) / MINUTE)
}

// The zone's offset in minutes at an instant. Offsets change at most once an
// hour, so an hour whose two ends agree is looked up once.
export function zoneOffset(instant, zone) {
  if (typeof zone === 'number') return zone
  let cache = offsetCaches.get(zone)
  if (!cache || cache.size > 50_000) offsetCaches.set(zone, (cache = new Map()))
  const hour = Math.floor(instant / HOUR)
  let steady = cache.get(hour)
  if (steady === undefined) {
    const first = exactOffset(hour * HOUR, zone)
    steady = first === exactOffset(hour * HOUR + HOUR - MINUTE, zone) ? first : null
    cache.set(hour, steady)
  }
  return steady ?? exactOffset(instant, zone)
}

export function wallClock(instant, zone) {
  const ms = instant + zoneOffset(instant, zone) * MINUTE
  const date = new Date(ms)
  return {
    ms,
    year: date.getUTCFullYear(),
    month: date.getUTCMonth() + 1,
    day: date.getUTCDate(),
    hour: date.getUTCHours(),
    minute: date.getUTCMinutes(),
    weekday: date.getUTCDay(),
  }
}

// The instants that show a wall-clock time, earliest first: one as a rule,
// two in an hour that a change to winter time repeats, none in one skipped.
export function zoneInstants(wall, zone) {
  if (typeof zone === 'number') return [wall - zone * MINUTE]
  const offsets = new Set([zoneOffset(wall - 18 * HOUR, zone), zoneOffset(wall + 18 * HOUR, zone)])
  offsets.add(zoneOffset(wall - [...offsets][0] * MINUTE, zone))
  return [...offsets]
    .map((offset) => wall - offset * MINUTE)
    .filter((instant) => wallClock(instant, zone).ms === wall)
    .sort((a, b) => a - b)
}

// For a wall-clock time that a change to summer time skips: the instant of
// the change, the first one whose clock reads later than that time.
export function transitionAfter(wall, zone) {
  if (typeof zone === 'number') return null
  let instant = wall - zoneOffset(wall - 18 * HOUR, zone) * MINUTE
  if (wallClock(instant, zone).ms <= wall) return null
  for (let step = 0; step < 24 * 60 && wallClock(instant - MINUTE, zone).ms > wall; step++) instant -= MINUTE
  return instant
}

const pad2 = (value) => String(value).padStart(2, '0')

// "today 14:05" for an instant on the server's current date, else
// "2026-03-29 03:00", both in the server's clock.
export function serverTimeText(instant, zone, now = new Date()) {
  const at = wallClock(instant.getTime(), zone)
  const today = wallClock(now.getTime(), zone)
  const time = `${pad2(at.hour)}:${pad2(at.minute)}`
  if (at.year === today.year && at.month === today.month && at.day === today.day) return `today ${time}`
  return `${at.year}-${pad2(at.month)}-${pad2(at.day)} ${time}`
}
