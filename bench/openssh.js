// OpenSSH's own client on the test server, and xterm over it: the tools an
// administrator would use instead, measured beside the window.
import { execFileSync, spawn } from 'node:child_process'
import { chmodSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'

// An OpenSSH client with its own key on the test server's account, its
// master connection kept open until close(), which ends it (and with it the
// server's session process) and removes the client's folder.
export function opensshClient(sshd) {
  const folder = mkdtempSync(join(tmpdir(), 'bench-ssh-'))
  const key = join(folder, 'key')
  execFileSync('ssh-keygen', ['-q', '-t', 'ed25519', '-N', '', '-f', key])
  const home = execFileSync('getent', ['passwd', sshd.user], { encoding: 'utf8' }).split(':')[5]
  mkdirSync(join(home, '.ssh'), { recursive: true })
  writeFileSync(join(home, '.ssh', 'authorized_keys'), readFileSync(`${key}.pub`))
  chmodSync(join(home, '.ssh', 'authorized_keys'), 0o600)
  execFileSync('chown', ['-R', `${sshd.user}:`, join(home, '.ssh')])
  const options = [
    '-i', key, '-p', String(sshd.port), '-o', 'StrictHostKeyChecking=no', '-o', `UserKnownHostsFile=${folder}/known`,
    '-o', 'ControlMaster=auto', '-o', `ControlPath=${folder}/master`, '-o', 'ControlPersist=120', '-o', 'BatchMode=yes',
  ]
  const target = `${sshd.user}@${sshd.host}`
  execFileSync('ssh', [...options, target, 'true'])
  const close = () => {
    try {
      execFileSync('ssh', [...options, '-O', 'exit', target], { stdio: 'ignore' })
    } catch {
      // The master had already ended.
    }
    rmSync(folder, { recursive: true, force: true })
  }
  return { options, target, home, close }
}

// Runs `xterm -e ssh ... COMMAND` on the bench's display; its pid and a stop.
export function xtermOver(client, command) {
  const child = spawn('xterm', ['-geometry', '160x48', '-e', 'ssh', '-t', ...client.options, client.target, command], {
    stdio: 'ignore',
  })
  return { pid: child.pid, stop: () => child.kill() }
}
export const haveXterm = () => {
  try {
    execFileSync('sh', ['-c', 'command -v xterm'])
    return true
  } catch {
    return false
  }
}
