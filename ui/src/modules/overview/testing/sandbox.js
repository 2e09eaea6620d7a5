// For tests: runs a maintenance script as root inside a bwrap sandbox whose
// /etc is a copy of this machine's, with stub commands in front of the real
// ones for what cannot run here (services, package managers, swap). Each stub
// logs its name and arguments. Afterwards the test sees which files of the
// copied /etc changed, and how.
import { spawnSync } from 'node:child_process'
import {
  chmodSync,
  existsSync,
  lstatSync,
  mkdirSync,
  mkdtempSync,
  readFileSync,
  readdirSync,
  readlinkSync,
  rmSync,
  writeFileSync,
} from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'

export function sandboxUnavailable() {
  if (process.getuid?.() !== 0) return 'the sandbox runs the scripts as root'
  if (spawnSync('bwrap', ['--version']).status !== 0) return 'bwrap is not installed'
  return null
}

// Every file, link and directory under `dir`, by path: contents, link
// targets, or "dir". Unreadable files count by their size.
function snapshot(dir, prefix = '') {
  const entries = new Map()
  for (const name of readdirSync(dir)) {
    const path = join(dir, name)
    const key = `${prefix}/${name}`
    const info = lstatSync(path)
    if (info.isSymbolicLink()) entries.set(key, `-> ${readlinkSync(path)}`)
    else if (info.isDirectory()) {
      entries.set(key, 'dir')
      for (const [k, v] of snapshot(path, key)) entries.set(k, v)
    } else if (info.isFile()) {
      try {
        entries.set(key, readFileSync(path, 'utf8'))
      } catch {
        entries.set(key, `(${info.size} bytes)`)
      }
    }
  }
  return entries
}

// What changed between two snapshots: { path: [before, after] }, a missing
// side as null.
function changes(before, after) {
  const out = {}
  for (const key of new Set([...before.keys(), ...after.keys()])) {
    const a = before.get(key) ?? null
    const b = after.get(key) ?? null
    if (a !== b) out[key] = [a, b]
  }
  return out
}

// Other tests add and remove accounts meanwhile: a lock file that vanishes
// while it is being copied is no fault of the copy.
function copyEtc(target) {
  const copy = spawnSync('cp', ['-a', '/etc', target], { encoding: 'utf8' })
  const problems = copy.stderr.split('\n').filter((line) => line && !/No such file or directory$/.test(line))
  if (copy.status !== 0 && problems.length) throw new Error(`copying /etc failed: ${problems.join('\n')}`)
}

const STUB_LOG = '/out/stubs.log'

function writeStub(dir, name, body) {
  const path = join(dir, name)
  writeFileSync(path, `#!/bin/sh\necho "${name} $*" >> ${STUB_LOG}\n${body ?? 'exit 0'}\n`)
  chmodSync(path, 0o755)
}

// script: the text to run with sh. Options:
//   stubs: { name: body } (body is shell run after the log line; default exit 0)
//   systemd: true makes /run/systemd/system exist
//   etc: { '/path/in/etc': content } written into the copy before the run (null
//        removes it: the copy is this machine's, which may have the file)
//   varLog: { 'relative/path': content } files of a fresh /var/log
//   swaps: the text of /proc/swaps; swappiness: the text of vm.swappiness
//   readOnly: paths inside the sandbox mounted read-only over the copy
//   after: shell run once the script has ended; its output is `after`
//   timeout: how long the run may take, in ms (4 minutes unless given)
export function runSandboxed(script, options = {}) {
  const root = mkdtempSync(join(tmpdir(), 'tolvanrik-sandbox-'))
  try {
    const etc = join(root, 'etc')
    copyEtc(etc)
    for (const [path, content] of Object.entries(options.etc ?? {})) {
      const target = join(root, path)
      mkdirSync(join(target, '..'), { recursive: true })
      rmSync(target, { force: true })
      if (content !== null) writeFileSync(target, content)
    }
    const stubs = join(root, 'stubs')
    const out = join(root, 'out')
    const varLog = join(root, 'varlog')
    mkdirSync(stubs)
    mkdirSync(out)
    mkdirSync(varLog)
    for (const [name, body] of Object.entries(options.stubs ?? {})) writeStub(stubs, name, body)
    for (const [path, content] of Object.entries(options.varLog ?? {})) {
      mkdirSync(join(varLog, path, '..'), { recursive: true })
      writeFileSync(join(varLog, path), content)
    }
    writeFileSync(join(root, 'swaps'), options.swaps ?? 'Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n')
    writeFileSync(join(root, 'swappiness'), options.swappiness ?? '60\n')
    writeFileSync(join(out, 'stubs.log'), '')
    writeFileSync(join(root, 'script.sh'), String(script))

    const before = snapshot(etc)
    const varLogBefore = snapshot(varLog)
    const args = [
      '--tmpfs',
      '/',
      '--ro-bind',
      '/usr',
      '/usr',
      '--symlink',
      'usr/bin',
      '/bin',
      '--symlink',
      'usr/sbin',
      '/sbin',
      '--symlink',
      'usr/lib',
      '/lib',
      '--symlink',
      'usr/lib64',
      '/lib64',
      '--bind',
      etc,
      '/etc',
      '--proc',
      '/proc',
      '--dev',
      '/dev',
      '--tmpfs',
      '/run',
      '--tmpfs',
      '/tmp',
      '--tmpfs',
      '/var',
      '--bind',
      varLog,
      '/var/log',
      '--bind',
      join(root, 'swaps'),
      '/proc/swaps',
      '--bind',
      join(root, 'swappiness'),
      '/proc/sys/vm/swappiness',
      '--ro-bind',
      stubs,
      '/stubs',
      '--bind',
      out,
      '/out',
      '--ro-bind',
      join(root, 'script.sh'),
      '/script.sh',
      '--unshare-uts',
      '--unshare-net',
      '--die-with-parent',
    ]
    if (options.systemd) args.push('--dir', '/run/systemd/system')
    for (const path of options.readOnly ?? []) args.push('--ro-bind', join(root, path), path)
    args.push('--setenv', 'PATH', '/stubs:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin')
    writeFileSync(join(root, 'after.sh'), options.after ?? '')
    args.push('--ro-bind', join(root, 'after.sh'), '/after.sh')
    args.push('sh', '-c', 'sh /script.sh; code=$?; sh /after.sh > /out/after 2>&1; exit $code')
    const result = spawnSync('bwrap', args, { encoding: 'utf8', timeout: options.timeout ?? 240000 })
    return {
      code: result.status,
      stdout: result.stdout,
      stderr: result.stderr,
      calls: readFileSync(join(out, 'stubs.log'), 'utf8').split('\n').filter(Boolean),
      etcChanges: changes(before, snapshot(etc)),
      varLogChanges: changes(varLogBefore, snapshot(varLog)),
      swaps: readFileSync(join(root, 'swaps'), 'utf8'),
      swappiness: readFileSync(join(root, 'swappiness'), 'utf8'),
      after: existsSync(join(out, 'after')) ? readFileSync(join(out, 'after'), 'utf8') : '',
    }
  } finally {
    rmSync(root, { recursive: true, force: true })
  }
}
