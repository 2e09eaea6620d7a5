// The one way a script replaces a file on a server.
//
// Include the function once in the script, then call it:
//
//   sh.join([REPLACE_FILE, sh`${replaceFile(path)} < ${staged}`])
//   withReplaceFile(sh`cd -- ${dir} && ${replaceFile(archive, { command: sh`tar -czf - -- ${items}` })}`)
//
//   replace_file [-m MODE] [-o OWNER] TARGET [COMMAND [ARGUMENT...]]
//
// The new content is what COMMAND writes to standard output (its failure
// fails the replace, unlike a pipe into it) or, without COMMAND, the
// function's standard input.
// TARGET is the file to replace. A link is followed to the file it names
// (through every link on the way), which is then replaced and the link kept.
// A folder, a link to one, or anything but a regular file is refused.
// The old file's owner and mode are kept. MODE (octal, such as 644) and
// OWNER (user or user:group, as chown takes it) apply only to a file that
// does not exist yet; without them a new file gets the script's umask and
// its user.
//
// How it goes: a temporary file beside the target (.tolvanrik-replace-PID-
// XXXXXXXX) is made 0600 before any byte is in it, given the owner and then
// the mode, filled and renamed over the target. On any failure, and on HUP,
// INT, TERM or PIPE, the temporary file is removed and the old file stays as
// it was. After a SIGKILL the old file is whole too; the temporary file left
// by the killed process is removed by the next call in that folder. The work
// runs in a shell of its own, so the caller's traps and variables are
// untouched; a signal it dies of shows in its exit code.
//
// Exit codes, each with a message "TARGET: ..." on standard error:
//   0  replaced
//   1  failed for another reason (the tool's own words follow)
//   2  the target is a folder, or not a regular file
//   3  no temporary file can be made beside it (a folder that is missing
//      or that the user may not write to)
//   4  the new file cannot be given the old one's owner (only root can give
//      a file away)
//   5  the disk is full ("the disk is full" in the message)
//   129, 130, 141, 143: ended by HUP, INT, PIPE or TERM
import { sh, shellQuote } from '../shell.js'

export const REPLACE_EXIT = { failed: 1, notAFile: 2, noTemporary: 3, owner: 4, diskFull: 5 }

// Leftovers of a killed run carry its process id, so that only those whose
// process is gone are swept.
export const REPLACE_TEMPORARY_PREFIX = '.tolvanrik-replace-'

// A write that failed for want of room says so in the C locale; a quota
// says it too. A write by a user other than root clears the set-id bits, so
// a mode of four digits is set again once the content is in.
const BODY = `m=; o=
while getopts m:o: f; do
  case $f in m) m=$OPTARG ;; o) o=$OPTARG ;; *) exit 1 ;; esac
done
shift $((OPTIND - 1))
p=$1
if [ -L "$p" ]; then
  p=$(readlink -f -- "$p" && echo x) || { printf '%s: the link cannot be followed\\n' "$1" >&2; exit 1; }
  p=\${p%x}; p=\${p%?}
fi
if [ -d "$p" ]; then printf '%s: is a folder; a file cannot replace it\\n' "$1" >&2; exit 2; fi
if [ -e "$p" ] && [ ! -f "$p" ]; then printf '%s: not a regular file; only a regular file is replaced\\n' "$1" >&2; exit 2; fi
case $p in */*) d=\${p%/*}; d=\${d:-/} ;; *) d=. ;; esac
for s in "$d"/${REPLACE_TEMPORARY_PREFIX}*; do
  n=\${s##*/${REPLACE_TEMPORARY_PREFIX}}; n=\${n%%-*}
  case $n in '' | *[!0-9]*) continue ;; esac
  [ -d "/proc/$n" ] || rm -f -- "$s" 2>/dev/null
done
t=
trap 'rm -f -- "$t"; exit 129' HUP
trap 'rm -f -- "$t"; exit 130' INT
trap 'rm -f -- "$t"; exit 141' PIPE
trap 'rm -f -- "$t"; exit 143' TERM
full() { [ -z "$t" ] || rm -f -- "$t"; printf '%s: the disk is full; the file was left as it was\\n' "$1" >&2; exit 5; }
fail() { [ -z "$t" ] || rm -f -- "$t"; printf '%s: %s\\n' "$1" "$2" >&2; exit "$3"; }
if [ -e "$p" ]; then
  o=$(stat -c %u:%g -- "$p") && a=$(stat -c %a -- "$p") || fail "$1" 'cannot read its owner and mode' 1
else
  a=\${m:-$(printf '%o' $((0666 & ~0$(umask))))}
fi
e=$(LC_ALL=C mktemp -- "$d/${REPLACE_TEMPORARY_PREFIX}$$-XXXXXXXX" 2>&1) || {
  case $e in *'No space left'* | *'quota exceeded'*) full "$1" ;; esac
  fail "$1" "no temporary file can be made beside it: $e" 3
}
t=$e
if [ -n "$o" ] && ! chown -- "$o" "$t" 2>/dev/null; then fail "$1" "the new file cannot be given the owner $o" 4; fi
e=$(LC_ALL=C chmod -- "$a" "$t" 2>&1) || fail "$1" "$e" 1
q=$1; shift
[ $# -gt 0 ] || set -- cat
e=$(LC_ALL=C "$@" 2>&1 >"$t") || {
  case $e in *'No space left'* | *'quota exceeded'*) full "$q" ;; esac
  fail "$q" "$e" 1
}
case $a in ????) e=$(LC_ALL=C chmod -- "$a" "$t" 2>&1) || fail "$q" "$e" 1 ;; esac
e=$(LC_ALL=C mv -f -T -- "$t" "$p" 2>&1) || {
  case $e in *'No space left'* | *'quota exceeded'*) full "$q" ;; esac
  fail "$q" "$e" 1
}`

export const REPLACE_FILE = sh.script(`replace_file() {
  /bin/sh -c ${shellQuote(BODY)} replace_file "$@"
}`)

const MODE = /^[0-7]{3,4}$/

// The call that replaces `target` with what `command` (shell text: a simple
// command, run without a shell of its own) writes, or else with what comes
// on standard input.
export function replaceFile(target, { mode = '', owner = '', command = null } = {}) {
  if (mode && !MODE.test(mode)) throw new RangeError(`replaceFile: ${JSON.stringify(mode)} is not an octal mode`)
  const options = [...(mode ? [sh`-m ${mode}`] : []), ...(owner ? [sh`-o ${owner}`] : [])]
  const call = sh.join([sh`replace_file`, ...options, sh`-- ${target}`], ' ')
  return command ? sh`${call} ${command}` : call
}

export const withReplaceFile = (script) => sh.join([REPLACE_FILE, script])

export const scriptSamples = () => [
  withReplaceFile(sh`${replaceFile("/etc/it's")} < ${'/home/u/.tolvanrik/x'}`),
  withReplaceFile(sh`printf x | ${replaceFile('/srv/new', { mode: '640', owner: 'root:adm' })}`),
  withReplaceFile(sh`cd /srv && ${replaceFile('-a.tar.gz', { command: sh`tar -czf - -- ${['./a b']}` })}`),
]
