// The process list: the command that lists the server's processes, its
// parser, and which rows the table shows in which order.
import { sh } from '../../shell.js'
import { fields, lines } from '../../parsing.js'

// The first form prints the elapsed time in seconds; a ps that rejects it
// (BusyBox, old procps) gets the second, whose clock-like time is not kept.
// The columns' padding is squeezed to one space on the server (the command
// line keeps its own): a quarter of the bytes that cross at every refresh.
// After the marker, each process's pid and start time in clock ticks since
// boot (field 22 of /proc/PID/stat, counted after the parenthesised name,
// which may hold spaces): a pid with another start time is another process.
export const PROCESS_LIST_COMMAND = sh`cat /proc/loadavg
{ ps -eo pid=,ppid=,user:32=,pcpu=,pmem=,rss=,stat=,etimes=,args= 2>/dev/null || ps -eo pid=,ppid=,user=,pcpu=,pmem=,rss=,stat=,etime=,args=; } | sed -E 's/^ *([0-9]+) +([0-9]+) +([^ ]+) +([^ ]+) +([^ ]+) +([^ ]+) +([^ ]+) +([^ ]+) +/\\1 \\2 \\3 \\4 \\5 \\6 \\7 \\8 /'
echo '==start'
cat /proc/[0-9]*/stat 2>/dev/null | sed 's/ (.*) / /' | cut -d ' ' -f 1,21`

const PROCESS_LINE = /^(\d+)\s+(\d+)\s+(\S+)\s+([\d.]+)\s+([\d.]+)\s+(\d+)\s+(\S+)\s+(\S+)\s+(.*)$/

export const VISIBLE_LIMIT = 400

const START_LINE = /^(\d+) (\d+)$/

function processName(args, kernel) {
  if (kernel) return args
  const first = args.split(' ')[0]
  return first.split('/').pop() || first
}

// { load, processes }: the load text of /proc/loadavg and one record a
// process line; lines that are not process lines are skipped.
export function parseProcessList(output) {
  const [loadLine = '', ...rest] = lines(output)
  const load = fields(loadLine).slice(0, 3).join('  ')
  const marker = rest.indexOf('==start')
  const starts = new Map()
  if (marker >= 0) {
    for (const line of rest.splice(marker).slice(1)) {
      const match = START_LINE.exec(line)
      if (match) starts.set(Number(match[1]), match[2])
    }
  }
  const processes = []
  for (const line of rest) {
    const match = PROCESS_LINE.exec(line.trim())
    if (!match) continue
    const [, pid, ppid, user, cpu, mem, rss, , etime, args] = match
    const kernel = pid === '2' || ppid === '2' || (args.startsWith('[') && args.endsWith(']'))
    processes.push({
      pid: Number(pid),
      user,
      cpu: Number(cpu),
      mem: Number(mem),
      rss: Number(rss) * 1024,
      etime: /^\d+$/.test(etime) ? Number(etime) : 0,
      args,
      name: processName(args, kernel),
      kernel,
      start: starts.get(Number(pid)) ?? '',
    })
  }
  return { load, processes }
}

export const SORT_KEYS = ['pid', 'user', 'cpu', 'mem', 'rss', 'etime', 'name']

function compare(a, b) {
  if (typeof a === 'number' && typeof b === 'number') return a - b
  return String(a).localeCompare(String(b))
}

function passes(process, filter) {
  if (!filter) return true
  const needle = filter.toLowerCase()
  return (
    process.args.toLowerCase().includes(needle) ||
    process.user.toLowerCase().includes(needle) ||
    String(process.pid) === filter
  )
}

// Filtered, then sorted, then cut to the first VISIBLE_LIMIT rows.
export function visibleProcesses(processes, { hideKernel = true, filter = '', sort = { key: 'cpu', dir: -1 } } = {}) {
  const passed = processes.filter((process) => !(hideKernel && process.kernel) && passes(process, filter))
  passed.sort((a, b) => sort.dir * compare(a[sort.key], b[sort.key]))
  return passed.slice(0, VISIBLE_LIMIT)
}

// A click on a column: the current one turns round; another one starts
// descending when its field is a number (the busiest first), else ascending.
export function nextProcessSort(current, key, processes) {
  if (current.key === key) return { key, dir: current.dir === 1 ? -1 : 1 }
  return { key, dir: typeof processes[0]?.[key] === 'number' ? -1 : 1 }
}

export const processSummary = (list) => `${list.processes.length} processes, load ${list.load}`
