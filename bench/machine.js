// What a figure was measured on, and how much it varies: the machine's load
// and cores printed beside the figures, and the measurement repeated. A
// single figure on a shared machine proves little. Shared by the benchmarks.
//
//   import { printMachine, repeat } from './machine.js'
//
//   await repeat(async ({ figure }) => {
//     figure('seq 1 1000000', megabytesPerSecond, 'MB/s')
//   })
//
// repeat() runs its function RUNS times (the environment's RUNS, default 3),
// each once the machine is quiet (see waitForQuiet), prints the machine before
// each run, every figure as it is taken, and at the end each figure's range
// over the runs (min-max, with the runs' values), as "# bench ..." lines. It
// answers the figures: a Map from name to values.
import { availableParallelism } from 'node:os'
import { readFileSync } from 'node:fs'

export const RUNS = Math.max(1, Number(process.env.RUNS ?? 3) || 3)
// A run starts once fewer than QUIET_CORES cores (1) were busy over a second,
// or after QUIET_SECONDS (90) anyway.
const QUIET_CORES = Number(process.env.QUIET_CORES ?? 1)
const QUIET_SECONDS = Number(process.env.QUIET_SECONDS ?? 90)

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms))

// The machine's processor time so far: idle (with waiting for the disk) and all.
function processorTime() {
  const fields = readFileSync('/proc/stat', 'utf8').split('\n')[0].trim().split(/\s+/).slice(1).map(Number)
  return { idle: fields[3] + (fields[4] ?? 0), total: fields.reduce((sum, value) => sum + value, 0) }
}

// How many cores were busy on average over the next `ms`.
export async function busyCores(ms = 1000) {
  const before = processorTime()
  await sleep(ms)
  const after = processorTime()
  const total = after.total - before.total
  return total > 0 ? (1 - (after.idle - before.idle) / total) * machine().cores : 0
}

// Waits until the machine is quiet: the load average is slow to fall, and
// what the previous run started (a window's processes, a server) can still be
// winding down as the next one begins. Answers the cores busy at the end.
export async function waitForQuiet() {
  const deadline = Date.now() + QUIET_SECONDS * 1000
  let busy = await busyCores()
  while (busy >= QUIET_CORES && Date.now() < deadline) busy = await busyCores()
  return busy
}

// The load average over 1, 5 and 15 minutes, the machine's cores and those
// this process may run on (as taskset leaves them).
export function machine() {
  const load = readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).map(Number)
  const cores = Number(readFileSync('/proc/cpuinfo', 'utf8').match(/^processor\s*:/gm)?.length ?? 0)
  const allowed = readFileSync('/proc/self/status', 'utf8').match(/^Cpus_allowed_list:\s*(\S+)/m)?.[1] ?? ''
  return { load, cores, usable: availableParallelism(), allowed }
}

export function describeMachine(busy = null) {
  const { load, cores, usable, allowed } = machine()
  const pinned = usable < cores ? `, this benchmark on ${usable} (${allowed})` : ''
  const now = busy === null ? '' : `, ${busy.toFixed(1)} cores busy over the last second`
  return `load average ${load.map((l) => l.toFixed(2)).join(' ')} (1, 5, 15 min)${now}, ${cores} cores${pinned}`
}

// "# bench machine WHEN: load average ..., N cores".
export function printMachine(when = '', busy = null) {
  console.log(`# bench machine${when ? ' ' + when : ''}: ${describeMachine(busy)}`)
}

const shown = (value, digits) => value.toFixed(digits)

// Runs `measure({ run, runs, figure })` `runs` times. `figure(name, value,
// unit, { digits = 1, note = '' })` records a figure of this run and prints
// it, with the note after it; the same name in every run makes one range.
export async function repeat(measure, { runs = RUNS } = {}) {
  const figures = new Map()
  for (let run = 1; run <= runs; run++) {
    printMachine(`before run ${run}/${runs}`, await waitForQuiet())
    const figure = (name, value, unit, { digits = 1, note = '' } = {}) => {
      if (!figures.has(name)) figures.set(name, { unit, digits, values: [] })
      figures.get(name).values.push(value)
      console.log(`# bench run ${run}/${runs} ${name}: ${shown(value, digits)} ${unit}${note ? ' ' + note : ''}`)
    }
    await measure({ run, runs, figure })
  }
  printMachine('after the runs')
  for (const [name, { unit, digits, values }] of figures) {
    const low = shown(Math.min(...values), digits)
    const high = shown(Math.max(...values), digits)
    const each = values.map((value) => shown(value, digits)).join(', ')
    console.log(`# bench range ${name}: ${low}-${high} ${unit} (${values.length} runs: ${each})`)
  }
  return new Map([...figures].map(([name, { values }]) => [name, values]))
}
