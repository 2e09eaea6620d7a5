// What the rows of the process table do: send a signal, and read one
// process's details. Both run as the login user unless the process belongs to
// someone else and the login is not root.
import { sh, unquoted } from '../../shell.js'
import { START_TIMES_AWK } from './processList.js'

export const SIGNALS = [
  { value: 'TERM', label: 'TERM (15) – graceful stop' },
  { value: 'KILL', label: 'KILL (9) – force kill' },
  { value: 'HUP', label: 'HUP (1) – reload' },
  { value: 'INT', label: 'INT (2) – interrupt' },
  { value: 'STOP', label: 'STOP (19) – pause' },
  { value: 'CONT', label: 'CONT (18) – resume' },
  { value: 'USR1', label: 'USR1 (10)' },
  { value: 'USR2', label: 'USR2 (12)' },
]
const SIGNAL_NAMES = SIGNALS.map((signal) => signal.value)

const pidWord = (pid) => unquoted.int(pid, { min: 1 })

// The signal goes only to the process that was shown: the same pid with the
// same start time. A pid the system has since given to another process is
// left alone.
export function signalCommand(signal, process) {
  const name = unquoted.keyword(signal, SIGNAL_NAMES)
  const pid = pidWord(process.pid)
  const start = String(process.start ?? '')
  if (!/^\d+$/.test(start))
    throw new Error(`The start time of process ${pid} is not known, so no signal was sent. Refresh and try again.`)
  return sh`s=$(awk ${START_TIMES_AWK} /proc/${pid}/stat 2>/dev/null)
s=\${s#* }
if [ "$s" != ${start} ]; then echo ${`Process ${pid} has ended since the list was read; no signal was sent.`} >&2; exit 1; fi
kill -s ${name} ${pid}`
}

export const needsSudo = (session, process) => !session.isRoot && process.user !== session.profile.username

// Runs a command about `process` as whoever may act on it.
export const runFor = (session, process, command) =>
  needsSudo(session, process) ? session.sudo(command) : session.run(command)

export const commandPreview = (process) => process.args.slice(0, 200)

// Environment lines that could carry a secret are never shown: by name or
// value (pass, secret, token, key, ...PWD, auth, credential) and any value
// holding a login in a URL (user:password@host).
export const SECRET_LINE_PATTERN = 'pass|secret|token|key|pwd|auth|credential|[^/@[:space:]:]+:[^/@[:space:]]*@'

export function detailsScript(pid) {
  const p = pidWord(pid)
  return sh`echo '== Command'
tr '\\0' ' ' < /proc/${p}/cmdline
echo
echo
echo '== Executable'
readlink /proc/${p}/exe
echo
echo '== Working directory'
readlink /proc/${p}/cwd
echo
echo '== Status'
cat /proc/${p}/status
echo
echo "== Open files: $(find /proc/${p}/fd -mindepth 1 -maxdepth 1 2>/dev/null | wc -l)"
echo
echo '== Network sockets'
ss -tunap 2>/dev/null | grep -F 'pid=${p},' || echo none
echo
echo '== Children'
ps --ppid ${p} -o pid=,args= 2>/dev/null
echo
echo '== Environment'
environment=$(tr '\\0' '\\n' < /proc/${p}/environ 2>/dev/null | grep -viE ${SECRET_LINE_PATTERN})
if [ -n "$environment" ]; then printf '%s\\n' "$environment"; else echo '(not readable)'; fi`
}

export const scriptSamples = () => [
  ...SIGNAL_NAMES.map((signal) => signalCommand(signal, { pid: 1234, start: '5678' })),
  detailsScript(1),
]
