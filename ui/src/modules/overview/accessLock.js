// One change of sshd or of the firewall at a time on a server. Every script
// that changes either takes this lock first, and so does its undo: the lock
// is fd 9, which a detached undo inherits, so a change started meanwhile
// waits until the undo has put things back. Daemons started on the way
// (sshd by a restart) must not inherit it: their calls close fd 9.
import { sh } from '../../shell.js'

export const ACCESS_LOCK_PATH = '/run/tolvanrik-access.lock'

export const ACCESS_LOCK = sh.script(String.raw`
K=/run/tolvanrik-access.lock
if [ -d /run ] && command -v flock >/dev/null 2>&1; then
  exec 9>>"$K"
  flock -w 120 9 || { echo "Another change of sshd or the firewall is still running on this server. Try again once it has finished." >&2; exit 1; }
fi`)

// A single command of the Firewall page under the same lock.
export const withAccessLock = (command) => sh.join([ACCESS_LOCK, command])

// For the status probe: "running" while a change holds the lock. A probe
// without root cannot open the lock file for writing; reading is enough.
export const LOCK_HELD_TEST = sh.script(
  String.raw`[ -e /run/tolvanrik-access.lock ] && command -v flock >/dev/null 2>&1 && ! flock -n -s /run/tolvanrik-access.lock true 2>/dev/null`,
)
