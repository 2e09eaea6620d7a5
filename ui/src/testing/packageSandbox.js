// For tests: package runs with Debian's own maintainer scripts, as root, in a
// sandbox whose /usr, /etc and /var are copy-on-write layers over this
// machine's, so that nothing here changes.
import { spawnSync } from 'node:child_process'
import { mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { sh } from '../shell.js'
import { runCommand } from './commands.js'

export const packageInstalled = (name) =>
  spawnSync('dpkg-query', ['-W', '-f', '${Status}', name], { encoding: 'utf8' }).stdout === 'install ok installed'

// Why the sandbox cannot run here with these packages installed, or null.
export function packageSandboxUnavailable(...packages) {
  if (process.getuid() !== 0) return 'mounting the copy-on-write layers needs root'
  for (const tool of ['unshare', 'bwrap', 'apt-get']) {
    if (spawnSync('sh', ['-c', `command -v ${tool}`]).status !== 0) return `${tool} is missing`
  }
  const missing = packages.filter((name) => !packageInstalled(name))
  return missing.length ? `not installed: ${missing.join(', ')}` : null
}

// Runs `work` as root in the sandbox, with no network, its own processes and
// an empty /tmp and /run. A package run of this machine that was under way
// when the layers were taken is finished inside first. Resolves to
// { status, output }, without holding up the test's worker meanwhile (a
// package run takes a while).
export async function inPackageSandbox(work) {
  const script = `DEBIAN_FRONTEND=noninteractive dpkg --configure -a >/dev/null 2>&1 || true
${work}`
  const top = mkdtempSync(join(tmpdir(), 'tolvanrik-pkg-sandbox-'))
  const layers = ['usr', 'etc', 'var']
    .map(
      (d) =>
        sh`mkdir -p ${`${top}/${d}.up`} ${`${top}/${d}.work`} ${`${top}/${d}`} && mount -t overlay overlay -o ${`lowerdir=/${d},upperdir=${top}/${d}.up,workdir=${top}/${d}.work`} ${`${top}/${d}`}`,
    )
    .join(' && ')
  const sandbox = sh`exec bwrap --bind ${`${top}/usr`} /usr --bind ${`${top}/etc`} /etc --bind ${`${top}/var`} /var --symlink usr/bin /bin --symlink usr/sbin /sbin --symlink usr/lib /lib --symlink usr/lib64 /lib64 --proc /proc --dev /dev --tmpfs /tmp --tmpfs /run --tmpfs /root --unshare-pid --unshare-net --unshare-ipc --unshare-uts --die-with-parent --chdir / --setenv HOME /root --setenv PATH /usr/sbin:/usr/bin:/sbin:/bin -- sh -c ${script}`
  try {
    const args = ['-m', '--propagation', 'private', 'sh', '-c', `set -e; ${layers}; ${sandbox}`]
    const run = await runCommand('unshare', args, { timeout: 900000 })
    return { status: run.code, output: `${run.stdout}${run.stderr}` }
  } finally {
    rmSync(top, { recursive: true, force: true })
  }
}
