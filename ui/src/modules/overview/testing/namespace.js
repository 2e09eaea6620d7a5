// For tests: a network and mount namespace of the test's own, held open by a
// sleeping process, with copies of system directories and files bound over
// the real ones inside it. Firewall rules, listeners, sysctls of the network
// and the bound files change there only, never on this machine.
import { spawn, spawnSync } from 'node:child_process'
import { cpSync, existsSync, mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { basename, join } from 'node:path'
import { shellQuote } from '../../../shell.js'
import { runCommand } from '../../../testing/commands.js'

export function namespaceUnavailable(tools = []) {
  if (process.getuid?.() !== 0) return 'namespaces need root'
  const missing = tools.find((tool) => !existsSync(tool))
  if (missing) return `${missing} is not installed`
  if (spawnSync('unshare', ['-n', '-m', 'true']).status !== 0) return 'no namespaces here'
  return null
}

// copies: the paths whose copies are bound over them (files or folders);
// tmpfs: folders that start empty inside. Resolves to { run, runAsync, runOk, runOkAsync, folder, stop }.
export async function holdNamespace({ copies = [], tmpfs = [] } = {}) {
  const folder = mkdtempSync(join(tmpdir(), 'tolvanrik-netns-'))
  const mounts = []
  copies.forEach((path, i) => {
    const copy = join(folder, `${i}-${basename(path)}`)
    cpSync(path, copy, { recursive: true, preserveTimestamps: true })
    mounts.push(`mount --bind ${shellQuote(copy)} ${shellQuote(path)}`)
  })
  for (const path of tmpfs) mounts.push(`mount -t tmpfs tmpfs ${shellQuote(path)}`)
  // Forwarding is set here, not inherited from the machine: ufw reads it.
  const setup = [
    ...mounts,
    'ip link set lo up',
    'echo 0 > /proc/sys/net/ipv4/ip_forward',
    '{ [ ! -e /proc/sys/net/ipv6/conf/all/forwarding ] || echo 0 > /proc/sys/net/ipv6/conf/all/forwarding; }',
    'echo ready',
    'exec sleep 3600',
  ].join(' && ')
  const holder = spawn('unshare', ['-n', '-m', '--propagation', 'private', 'sh', '-c', setup], {
    stdio: ['ignore', 'pipe', 'inherit'],
  })
  await new Promise((resolve, reject) => {
    holder.stdout.once('data', resolve)
    holder.once('exit', () => reject(new Error('the namespace did not start')))
  })

  const inside = (script) => ['-t', String(holder.pid), '-n', '-m', 'sh', '-c', String(script)]
  // Runs a script inside: { code, stdout, stderr }.
  const run = (script, { timeout = 120000 } = {}) => {
    const result = spawnSync('nsenter', inside(script), { encoding: 'utf8', timeout })
    return { code: result.status, stdout: result.stdout ?? '', stderr: result.stderr ?? '' }
  }
  // The same without holding up the test's worker, for scripts that take long.
  const runAsync = (script, { timeout = 120000 } = {}) => runCommand('nsenter', inside(script), { timeout })
  // The same, answering the output and throwing on a failure.
  const ok = (script, result) => {
    if (result.code !== 0) throw new Error(`${script}: ${result.stderr || result.stdout}`)
    return result.stdout
  }
  const runOk = (script, options) => ok(script, run(script, options))
  const runOkAsync = async (script, options) => ok(script, await runAsync(script, options))
  const stop = () => {
    holder.kill('SIGKILL')
    rmSync(folder, { recursive: true, force: true })
  }
  return { run, runAsync, runOk, runOkAsync, folder, stop, pid: holder.pid }
}
