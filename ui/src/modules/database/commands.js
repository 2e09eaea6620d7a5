// Shell pieces the engine adapters share: a pipeline that keeps the status of
// its producer, the dump job around it, and the split of the clients' output.
import { sh } from '../../shell.js'
import { lines } from '../../parsing.js'

// New files are private to their owner; the pipeline fails with the
// producer's status when the producer fails (gzip succeeds on a cut stream).
export const pipeKeepStatus = (producer, consumer) =>
  sh`umask 077; st=$(mktemp); { ${producer}; echo $? > "$st"; } | ${consumer}; r=$?; l=$(cat "$st"); rm -f "$st"; [ "$l" != 0 ] && exit "$l"; exit $r`

// A dump into `output`, handed to `owner` when given. A dump that fails
// leaves no partial file behind to pass for a backup.
export function dumpJob(dump, output, owner = null) {
  const hand = owner ? sh` && chown -- ${owner} ${output}` : sh``
  return sh`(${dump})${hand}; r=$?; [ $r -eq 0 ] || rm -f -- ${output}; exit $r`
}

// psql, pg_dump and their kin as the postgres account: root has runuser,
// elsewhere sudo. "cd /tmp" gives that account a readable working folder.
export const AS_POSTGRES = sh`cd /tmp || exit 1; if command -v runuser >/dev/null 2>&1; then as_pg() { runuser -u postgres -- "$@"; }; else as_pg() { sudo -u postgres "$@"; }; fi`

// The clients' batch output: no headers, one row a line, fields at tabs
// (kept untrimmed: an empty last field is still a field).
export const tabRows = (output) =>
  lines(output)
    .filter((line) => line.trim() !== '')
    .map((line) => line.split('\t'))

export const backupTitle = (database) => `Backup ${database}`
