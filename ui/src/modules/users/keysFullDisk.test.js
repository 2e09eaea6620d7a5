// The keys are written on a full filesystem: a small tmpfs that the test
// mounts in a mount namespace of its own. The write fails and the old file
// stays as it was, with its owner and mode, for another account (through
// root, as the account) and for the login's own account.
import { execFileSync, spawnSync } from 'node:child_process'
import { randomBytes } from 'node:crypto'
import { chmodSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { afterAll, describe, expect, it } from 'vitest'
import { contentHash, installKeysCommand, ownWriteCommand } from './authorizedKeys.js'

function unavailable() {
  if (process.getuid?.() !== 0) return 'mounting a filesystem needs root'
  if (spawnSync('unshare', ['-m', 'true']).status !== 0) return 'no mount namespace can be made here'
  return null
}

const OLD = 'ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIGhB6y1R0i5tr9uXXjA5nLSB8sKjP9l7bB3S2TbXlMhV old@laptop\n'
const NEW = `${OLD}${'ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIKq3eE6oKz9yiYgk1rYV1tTXsNQJ2OJ3Q5rXWzQ2mH3K new@laptop\n'.repeat(20)}`

// Inside its own mount namespace: a 256 KiB tmpfs on `dir` holding the
// account's home with the old file, filled to the last byte, then `script`
// run by dash (as `runAs` when given); prints the exit code, the file's
// owner, mode and text, and the folder's entries.
const INSIDE = `set -e
d=$1 user=$2 run_as=$3 script=$4 old=$5
mount -t tmpfs -o size=256k,mode=755 tmpfs "$d"
mkdir -p "$d/home/.ssh"
printf '%s' "$old" > "$d/home/.ssh/authorized_keys"
chown -R "$user:$user" "$d/home"
chmod 700 "$d/home/.ssh"
chmod 640 "$d/home/.ssh/authorized_keys"
dd if=/dev/zero of="$d/fill" bs=4096 2>/dev/null || true
set +e
if [ -n "$run_as" ]; then runuser -u "$run_as" -- dash -c "$script"; else dash -c "$script"; fi
echo "rc=$?"
stat -c '%U %a' "$d/home/.ssh/authorized_keys"
cat "$d/home/.ssh/authorized_keys"
echo '==entries'
ls -A "$d/home/.ssh"`

describe.skipIf(unavailable())('writing keys on a full filesystem', () => {
  const folder = mkdtempSync(join(tmpdir(), 'tolvanrik-full-'))
  const name = `tolvanrik-t-${randomBytes(4).toString('hex')}`
  execFileSync('useradd', ['-M', '-s', '/bin/sh', name])
  chmodSync(folder, 0o755)
  const keyFile = join(folder, 'new-keys')
  writeFileSync(keyFile, NEW, { mode: 0o644 })
  afterAll(() => {
    execFileSync('userdel', ['-f', name], { stdio: 'ignore' })
    rmSync(folder, { recursive: true, force: true })
  })

  it.each([
    ['another account, through root', (home, expected) => installKeysCommand(name, home, keyFile, { expected }), ''],
    ["the login's own account", (home, expected) => ownWriteCommand(home, keyFile, { expected }), name],
  ])('%s: fails and leaves the old file as it was', async (_, build, runAs) => {
    const mount = mkdtempSync(join(folder, 'fs-'))
    const script = String(build(`${mount}/home`, await contentHash(OLD)))
    const result = spawnSync(
      'unshare',
      ['-m', '--propagation', 'private', 'sh', '-c', INSIDE, 'sh', mount, name, runAs, script, OLD],
      { encoding: 'utf8' },
    )
    const [head, entries] = result.stdout.split('==entries\n')
    const [rc, owner, ...text] = head.split('\n')
    expect(rc).not.toBe('rc=0')
    expect(result.stderr).toContain(`${mount}/home/.ssh/authorized_keys was not written; the file stays as it was.`)
    expect(owner).toBe(`${name} 640`)
    expect(text.join('\n')).toBe(OLD)
    // No temporary file is left behind.
    expect(entries.trim()).toBe('authorized_keys')
  })
})
