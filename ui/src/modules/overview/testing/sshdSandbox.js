// For tests of the sshd scripts: the real sshd -t and -T over a copy of
// /etc/ssh in the sandbox, host keys of the test's own, and stubs for what
// cannot run there (the service, listeners taken from sshd -T, ufw).
import { spawnSync } from 'node:child_process'
import { mkdtempSync, readFileSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { afterAll, beforeAll } from 'vitest'
import { sh } from '../../../shell.js'
import { runSandboxed, sandboxUnavailable } from './sandbox.js'

export const BASE_CONFIG = [
  'Include /etc/ssh/sshd_config.d/*.conf',
  'Port 22',
  'KbdInteractiveAuthentication no',
  'UsePAM yes',
  'Subsystem sftp /usr/lib/openssh/sftp-server',
  '',
].join('\n')

// sshd's listeners as the configuration says, except for the ports in
// /etc/deaf-ports; "other" holds another program's.
const SS_STUB = [
  'mkdir -p /run/sshd',
  `/usr/sbin/sshd -T 2>/dev/null | awk '$1 == "port" {print "LISTEN 0 128 0.0.0.0:" $2 " 0.0.0.0:* users:((\\"sshd\\",pid=1,fd=3))"}' | grep -vFf /etc/deaf-ports`,
  'cat /etc/other-listeners 2>/dev/null',
  'exit 0',
].join('\n')

export const STUBS = {
  // An active ufw that keeps its allow rules in a file of the sandbox.
  ufw: [
    'R=/out/ufw-rules; touch "$R"',
    'case "$1" in',
    '  status) echo "Status: active"; echo; echo "To Action From"; echo "-- ------ ----"; sed "s/$/ ALLOW Anywhere/" "$R" ;;',
    '  allow) echo "$2" >> "$R" ;;',
    '  delete) [ "$2" != allow ] || { grep -vxF -- "$3" "$R" > "$R.new"; mv "$R.new" "$R"; } ;;',
    'esac',
    'exit 0',
  ].join('\n'),
  service: 'exit 0',
  ss: SS_STUB,
  'fail2ban-client': 'exit 0',
}

export const sshdSandboxUnavailable = () =>
  sandboxUnavailable() ?? (spawnSync('/usr/sbin/sshd', ['-V']).error ? 'no sshd' : null)

// Call inside a describe: makes the host keys before its tests and answers
// run(script, { etc, deaf, stubs, ...runSandboxed options }).
export function useSshdSandbox() {
  let keys
  let keyDir
  beforeAll(() => {
    keyDir = mkdtempSync(join(tmpdir(), 'tolvanrik-hostkeys-'))
    keys = {}
    for (const type of ['ed25519', 'ecdsa', 'rsa']) {
      const file = join(keyDir, type)
      spawnSync('ssh-keygen', ['-q', '-t', type, '-N', '', '-f', file])
      keys[`/etc/ssh/ssh_host_${type}_key`] = readFileSync(file, 'utf8')
      keys[`/etc/ssh/ssh_host_${type}_key.pub`] = readFileSync(`${file}.pub`, 'utf8')
    }
  })
  afterAll(() => rmSync(keyDir, { recursive: true, force: true }))

  // The copy's files are written with mode 644, which sshd refuses for keys.
  const run = (script, { etc = {}, deaf = '#none#', stubs = {}, ...options } = {}) =>
    runSandboxed(sh`chmod 600 /etc/ssh/ssh_host_*_key && sh -c ${String(script)}`, {
      stubs: { ...STUBS, ...stubs },
      etc: { ...keys, '/etc/ssh/sshd_config': BASE_CONFIG, '/etc/deaf-ports': `${deaf}\n`, ...etc },
      ...options,
    })
  return run
}
