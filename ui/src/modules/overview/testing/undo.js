// For tests of the sshd scripts interrupted by a signal.
import { sh } from '../../../shell.js'

// Waits while an undo the script detached still runs: it is started as
// "/bin/sh -c TEXT tolvanrik-undo ...". The pattern is anchored at the start
// so that it does not find the test's own shell, whose text names it too.
export const WAIT_FOR_UNDO = sh.script("while pgrep -f '^/bin/sh -c .*tolvanrik-undo' >/dev/null; do sleep 0.2; done")
