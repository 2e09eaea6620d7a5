// The process list: the command that lists the server's processes, its
// parser, and which rows the table shows in which order.
import { sh } from '../../shell.js'
import { fields, lines } from '../../parsing.js'

// Each process's pid and start time in clock ticks since boot (field 22 of
// /proc/PID/stat): a pid with another start time is another process. The
// fields are counted after the last ")" of the whole file, since the name in
// parentheses may hold spaces, parentheses and line feeds; the pid is taken
// from the file's path, never from its text.
export const START_TIMES_AWK =
  'BEGIN { for (i = 1; i < ARGC; i++) { f = ARGV[i]; t = ""; while ((getline l < f) > 0) t = t l "\\n"; close(f); if (!match(t, /\\)[^)]*$/)) continue; n = split(substr(t, RSTART + 1), w); split(f, p, "/"); if (n >= 20) print p[3], w[20] } }'

// The first form prints the elapsed time in seconds; a ps that rejects it
// (BusyBox, old procps) gets the second, whose clock-like time is not kept.
// The columns' padding is squeezed to one space on the server (the command
// line keeps its own): a quarter of the bytes that cross at every refresh.
// After the start times, the pids of this command's own shells: the one
// running it and those above it up to the sshd that serves the connection.
// The listing leaves them and everything they started (ps among them) out.
export const PROCESS_LIST_COMMAND = sh`cat /proc/loadavg
{ ps -eo pid=,ppid=,user:32=,pcpu=,pmem=,rss=,stat=,etimes=,args= 2>/dev/null || ps -eo pid=,ppid=,user=,pcpu=,pmem=,rss=,stat=,etime=,args=; } | sed -E 's/^ *([0-9]+) +([0-9]+) +([^ ]+) +([^ ]+) +([^ ]+) +([^ ]+) +([^ ]+) +([^ ]+) +/\\1 \\2 \\3 \\4 \\5 \\6 \\7 \\8 /'
echo '==start'
awk ${START_TIMES_AWK} /proc/[0-9]*/stat 2>/dev/null
echo '==own'
c=$$ n=0
while [ "\${c:-0}" -gt 1 ] && [ "$n" -lt 16 ]; do
  name=''
  read -r name < "/proc/$c/comm" 2>/dev/null || true
  case $name in sshd*) break ;; esac
  echo "$c"
  p=''
  while read -r key value; do if [ "$key" = PPid: ]; then p=$value; break; fi; done < "/proc/$c/status" 2>/dev/null
  c=$p n=$((n + 1))
done`

const PROCESS_LINE = /^(\d+)\s+(\d+)\s+(\S+)\s+([\d.]+)\s+([\d.]+)\s+(\d+)\s+(\S+)\s+(\S+)\s+(.*)$/

export const VISIBLE_LIMIT = 400

const START_LINE = /^(\d+) (\d+)$/

function processName(args, kernel) {
  if (kernel) return args
  const first = args.split(' ')[0]
  return first.split('/').pop() || first
}

const sectionAt = (list, marker) => {
  const at = list.indexOf(marker)
  return at < 0 ? list.length : at
}

// The pids given and every process below them in the listing.
function withDescendants(pids, parents) {
  const children = new Map()
  for (const [pid, ppid] of parents) {
    if (!children.has(ppid)) children.set(ppid, [])
    children.get(ppid).push(pid)
  }
  const out = new Set()
  const todo = [...pids]
  while (todo.length) {
    const pid = todo.pop()
    if (out.has(pid)) continue
    out.add(pid)
    todo.push(...(children.get(pid) ?? []))
  }
  return out
}

// { load, processes }: the load text of /proc/loadavg and one record a
// process line; lines that are not process lines are skipped, and so are the
// listing's own command and what it started.
export function parseProcessList(output) {
  const [loadLine = '', ...rest] = lines(output)
  const load = fields(loadLine).slice(0, 3).join('  ')
  const startAt = sectionAt(rest, '==start')
  const ownAt = sectionAt(rest, '==own')
  const starts = new Map()
  for (const line of rest.slice(startAt + 1, Math.max(ownAt, startAt + 1))) {
    const match = START_LINE.exec(line)
    if (match) starts.set(Number(match[1]), match[2])
  }
  const ownShells = rest
    .slice(ownAt + 1)
    .filter((line) => /^\d+$/.test(line.trim()))
    .map(Number)
  const matched = []
  for (const line of rest.slice(0, Math.min(startAt, ownAt))) {
    const match = PROCESS_LINE.exec(line.trim())
    if (match) matched.push(match)
  }
  const own = withDescendants(
    ownShells,
    matched.map((match) => [Number(match[1]), Number(match[2])]),
  )
  const processes = []
  for (const match of matched) {
    const [, pid, ppid, user, cpu, mem, rss, , etime, args] = match
    if (own.has(Number(pid))) continue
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
