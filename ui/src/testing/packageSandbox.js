// For tests: package runs as root in a sandbox whose /usr, /etc and /var are
// copy-on-write layers over this machine's, so that nothing here changes.
//
// Two kinds:
// - inPackageSandbox(work): Debian as it is here, with Debian's own
//   maintainer scripts (packageSandboxUnavailable(...packages) says why not).
// - inDistributionSandbox(manager, repository, work): the machine's own dnf,
//   zypper or pacman in a sandbox that looks like the distribution the tool
//   belongs to: its /etc/os-release, an empty package database of its kind,
//   no other package manager (apt, dpkg and the others are gone) and one
//   file:// repository. Build the repository once per test file:
//
//     const unavailable = distributionSandboxUnavailable('dnf')
//     let repo
//     beforeAll(async () => { repo = await makeRepository('dnf', {
//       available: [{ name: 'hello', version: '1.1' }],
//       installed: [{ name: 'hello', version: '1.0', config: { '/etc/hello.conf': 'a=1\n' } }],
//     }) })
//     afterAll(() => repo?.remove())
//     const run = await inDistributionSandbox('dnf', repo, 'dnf -y upgrade --refresh')
//
//   `installed` packages are put in the database (rpm -i, pacman -U) before
//   `work` runs; `available` ones are in the repository. A package is
//   { name, version, files: { path: text }, config: { path: text },
//     depends: [names] }; config files are the package's configuration (kept
//   on changes, saved on removal as the tool does).
import { spawnSync } from 'node:child_process'
import { chmodSync, chownSync, mkdirSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { sh } from '../shell.js'
import { runCommand } from './commands.js'

export const packageInstalled = (name) =>
  spawnSync('dpkg-query', ['-W', '-f', '${Status}', name], { encoding: 'utf8' }).stdout === 'install ok installed'

const hasCommand = (tool) => spawnSync('sh', ['-c', sh`command -v ${tool}`.toString()]).status === 0

// Why the sandbox cannot run here with these packages installed, or null.
export function packageSandboxUnavailable(...packages) {
  if (process.getuid() !== 0) return 'mounting the copy-on-write layers needs root'
  for (const tool of ['unshare', 'bwrap', 'apt-get']) {
    if (!hasCommand(tool)) return `${tool} is missing`
  }
  const missing = packages.filter((name) => !packageInstalled(name))
  return missing.length ? `not installed: ${missing.join(', ')}` : null
}

// Runs `script` in the sandbox, with `binds` ([from, to], read-only) added.
async function sandboxed(script, binds = []) {
  const top = mkdtempSync(join(tmpdir(), 'tolvanrik-pkg-sandbox-'))
  const layers = ['usr', 'etc', 'var']
    .map(
      (d) =>
        sh`mkdir -p ${`${top}/${d}.up`} ${`${top}/${d}.work`} ${`${top}/${d}`} && mount -t overlay overlay -o ${`lowerdir=/${d},upperdir=${top}/${d}.up,workdir=${top}/${d}.work`} ${`${top}/${d}`}`,
    )
    .join(' && ')
  const extra = binds.flatMap(([from, to]) => ['--ro-bind', from, to])
  const sandbox = sh`exec bwrap --bind ${`${top}/usr`} /usr --bind ${`${top}/etc`} /etc --bind ${`${top}/var`} /var ${extra} --symlink usr/bin /bin --symlink usr/sbin /sbin --symlink usr/lib /lib --symlink usr/lib64 /lib64 --proc /proc --dev /dev --tmpfs /tmp --tmpfs /run --tmpfs /root --unshare-pid --unshare-net --unshare-ipc --unshare-uts --die-with-parent --chdir / --setenv HOME /root --setenv PATH /usr/sbin:/usr/bin:/sbin:/bin -- sh -c ${script}`
  try {
    const args = ['-m', '--propagation', 'private', 'sh', '-c', `set -e; ${layers}; ${sandbox}`]
    const run = await runCommand('unshare', args, { timeout: 900000 })
    return { status: run.code, output: `${run.stdout}${run.stderr}` }
  } finally {
    rmSync(top, { recursive: true, force: true })
  }
}

// Runs `work` as root in the sandbox, with no network, its own processes and
// an empty /tmp and /run. A package run of this machine that was under way
// when the layers were taken is finished inside first. Resolves to
// { status, output }, without holding up the test's worker meanwhile (a
// package run takes a while).
export const inPackageSandbox = (work) =>
  sandboxed(`DEBIAN_FRONTEND=noninteractive dpkg --configure -a >/dev/null 2>&1 || true
${work}`)

const REPO = '/srv/repo'
const INSTALLED = '/srv/installed'

const RPM_SETUP = [
  'mkdir -p /etc/rpm /var/lib/rpm',
  // Debian's rpm keeps its database in the caller's home.
  "echo '%_dbpath /var/lib/rpm' > /etc/rpm/macros",
  'rpm --initdb',
  `if ls ${INSTALLED}/*.rpm >/dev/null 2>&1; then rpm -i --nodeps ${INSTALLED}/*.rpm; fi`,
]

const DISTRIBUTIONS = {
  dnf: {
    osRelease:
      'NAME="Fedora Linux"\nVERSION="39 (Server Edition)"\nID=fedora\nVERSION_ID=39\nPRETTY_NAME="Fedora Linux 39 (Server Edition)"\n',
    tools: ['dnf', 'rpm', 'rpmbuild', 'createrepo_c'],
    debian: 'dnf rpm createrepo-c',
    setup: [
      ...RPM_SETUP,
      'rm -rf /etc/yum.repos.d; mkdir -p /etc/yum.repos.d',
      `printf '[local]\\nname=Local packages\\nbaseurl=file://${REPO}\\ngpgcheck=0\\nenabled=1\\n' > /etc/yum.repos.d/local.repo`,
    ],
    // dnf reads the release version from the package that provides it.
    release: { name: 'fedora-release', version: '39', provides: ['system-release(releasever) = 39'] },
  },
  zypper: {
    osRelease:
      'NAME="openSUSE Leap"\nVERSION="15.5"\nID="opensuse-leap"\nID_LIKE="suse opensuse"\nVERSION_ID="15.5"\nPRETTY_NAME="openSUSE Leap 15.5"\n',
    tools: ['zypper', 'rpm', 'rpmbuild', 'createrepo_c'],
    debian: 'zypper rpm createrepo-c',
    setup: [
      ...RPM_SETUP,
      'rm -rf /etc/zypp/repos.d; mkdir -p /etc/zypp/repos.d',
      `printf '[local]\\nname=Local packages\\nbaseurl=file://${REPO}\\ntype=rpm-md\\ngpgcheck=0\\nenabled=1\\nautorefresh=1\\n' > /etc/zypp/repos.d/local.repo`,
    ],
  },
  pacman: {
    osRelease: 'NAME="Arch Linux"\nPRETTY_NAME="Arch Linux"\nID=arch\nBUILD_ID=rolling\n',
    tools: ['pacman', 'makepkg', 'repo-add', 'fakeroot', 'bsdtar', 'setpriv'],
    debian: 'pacman-package-manager makepkg libarchive-tools',
    setup: [
      'mkdir -p /var/lib/pacman /var/cache/pacman/pkg',
      `printf '[options]\\nHoldPkg = pacman glibc\\nArchitecture = auto\\nSigLevel = Never\\nLocalFileSigLevel = Never\\n\\n[tolvan]\\nServer = file://${REPO}\\n' > /etc/pacman.conf`,
      `if ls ${INSTALLED}/*.pkg.tar.* >/dev/null 2>&1; then pacman -U --noconfirm --nodeps --overwrite '*' ${INSTALLED}/*.pkg.tar.* >/dev/null; fi`,
      // As on a server that has synchronised before.
      'pacman -Sy >/dev/null',
    ],
  },
}

// Every package manager's commands that detection looks for; a sandbox keeps
// only its own.
const MANAGERS = {
  apt: ['apt-get', 'apt', 'apt-cache', 'dpkg', 'dpkg-query'],
  dnf: ['dnf', 'yum'],
  zypper: ['zypper'],
  apk: ['apk'],
  pacman: ['pacman'],
}

// Why the distribution sandbox for `manager` cannot run here, or null.
export function distributionSandboxUnavailable(manager) {
  if (process.getuid() !== 0) return 'mounting the copy-on-write layers needs root'
  const missing = ['unshare', 'bwrap', ...DISTRIBUTIONS[manager].tools].filter((tool) => !hasCommand(tool))
  return missing.length ? `${missing.join(', ')} missing (Debian packages: ${DISTRIBUTIONS[manager].debian})` : null
}

const specFile = (p) => {
  const all = { ...(p.files ?? {}), ...(p.config ?? {}) }
  const install = Object.entries(all).map(
    ([path, text]) =>
      `mkdir -p "%{buildroot}$(dirname '${path}')"\nprintf '%s' '${text.replaceAll("'", "'\\''")}' > '%{buildroot}${path}'`,
  )
  return [
    `Name: ${p.name}`,
    `Version: ${p.version}`,
    `Release: ${p.release ?? 1}`,
    'Summary: A package made for a test',
    'License: MIT',
    'BuildArch: noarch',
    ...(p.depends ?? []).map((name) => `Requires: ${name}`),
    ...(p.provides ?? []).map((what) => `Provides: ${what}`),
    '%description',
    'A package made for a test.',
    '%install',
    ...install,
    '%files',
    ...Object.keys(p.files ?? {}),
    ...Object.keys(p.config ?? {}).map((path) => `%config(noreplace) ${path}`),
    '',
  ].join('\n')
}

async function buildRpms(dir, packages) {
  const runs = packages.map(async (p, i) => {
    const top = join(dir, `build-${i}`)
    mkdirSync(top, { recursive: true })
    writeFileSync(join(top, 'package.spec'), specFile(p))
    const args = [
      '-bb',
      '--nodeps',
      '--define',
      `_topdir ${top}`,
      '--define',
      `_dbpath ${top}/db`,
      '--define',
      `_rpmdir ${dir}`,
      '--define',
      '_build_name_fmt %{NAME}-%{VERSION}-%{RELEASE}.%{ARCH}.rpm',
      join(top, 'package.spec'),
    ]
    const run = await runCommand('rpmbuild', args, { timeout: 600000 })
    if (run.code !== 0) throw new Error(`rpmbuild of ${p.name} failed:\n${run.stdout}${run.stderr}`)
    rmSync(top, { recursive: true, force: true })
  })
  await Promise.all(runs)
}

const quoted = (text) => `'${String(text).replaceAll("'", "'\\''")}'`

// One build for packages of one version (split packages share theirs).
function pkgbuild(packages) {
  const body = (p) =>
    Object.entries({ ...(p.files ?? {}), ...(p.config ?? {}) }).map(
      ([path, text]) =>
        `  mkdir -p "$pkgdir$(dirname ${quoted(path)})"\n  printf '%s' ${quoted(text)} > "$pkgdir"${quoted(path)}`,
    )
  return [
    `pkgname=(${packages.map((p) => p.name).join(' ')})`,
    `pkgver=${packages[0].version}`,
    `pkgrel=${packages[0].release ?? 1}`,
    "pkgdesc='A package made for a test'",
    'arch=(any)',
    'license=(MIT)',
    ...packages.flatMap((p) => [
      `package_${p.name}() {`,
      `  depends=(${(p.depends ?? []).map(quoted).join(' ')})`,
      `  backup=(${Object.keys(p.config ?? {})
        .map((path) => quoted(path.slice(1)))
        .join(' ')})`,
      ...body(p),
      '}',
    ]),
    '',
  ].join('\n')
}

const MAKEPKG_CONF = `CARCH=x86_64
CHOST=x86_64-pc-linux-gnu
BUILDENV=(!distcc !color !ccache !check !sign)
OPTIONS=(!strip !docs !libtool !staticlibs !emptydirs !zipman !purge !debug !lto)
INTEGRITY_CHECK=(sha256)
PKGEXT='.pkg.tar.gz'
SRCEXT='.src.tar.gz'
COMPRESSGZ=(gzip -c -f -n)
`

// makepkg refuses to run as root: the packages are made by nobody, in a
// folder of the test's own.
async function buildPacmanPackages(dir, packages) {
  const id = (flag) => Number(spawnSync('id', [flag, 'nobody'], { encoding: 'utf8' }).stdout.trim())
  const [uid, gid] = [id('-u'), id('-g')]
  const work = join(dir, 'build')
  const conf = join(work, 'makepkg.conf')
  mkdirSync(work)
  writeFileSync(conf, MAKEPKG_CONF)
  const versions = new Map()
  for (const p of packages) {
    const key = `${p.version}-${p.release ?? 1}`
    versions.set(key, [...(versions.get(key) ?? []), p])
  }
  const folders = [...versions.values()].map((group, i) => {
    const folder = join(work, String(i))
    mkdirSync(folder)
    writeFileSync(join(folder, 'PKGBUILD'), pkgbuild(group))
    return folder
  })
  for (const path of [dir, work, conf, ...folders]) chownSync(path, uid, gid)
  try {
    const runs = folders.map(async (folder, i) => {
      const script = sh`ulimit -n 1024; cd ${folder} && HOME=${work} MAKEPKG_CONF=${conf} PKGDEST=${dir} makepkg --nodeps --noconfirm`
      const args = ['--reuid', String(uid), '--regid', String(gid), '--clear-groups', 'sh', '-c', String(script)]
      const run = await runCommand('setpriv', args, { timeout: 600000 })
      if (run.code !== 0) throw new Error(`makepkg in ${folders[i]} failed:\n${run.stdout}${run.stderr}`)
    })
    await Promise.all(runs)
  } finally {
    rmSync(work, { recursive: true, force: true })
    chownSync(dir, 0, 0)
  }
}

// The repository and the packages installed before each run, in a folder of
// their own. Resolves to { path, remove() }.
export async function makeRepository(manager, { available = [], installed = [] }) {
  const path = mkdtempSync(join(tmpdir(), `tolvanrik-${manager}-repo-`))
  const repo = join(path, 'repo')
  const preinstalled = join(path, 'installed')
  mkdirSync(repo)
  mkdirSync(preinstalled)
  // makepkg, run as nobody, must reach its folders.
  chmodSync(path, 0o755)
  const remove = () => rmSync(path, { recursive: true, force: true })
  try {
    const release = DISTRIBUTIONS[manager].release
    const base = release ? [release] : []
    if (manager === 'pacman') {
      await Promise.all([buildPacmanPackages(repo, available), buildPacmanPackages(preinstalled, installed)])
      const files = readdirSync(repo).filter((name) => name.includes('.pkg.tar'))
      const added = await runCommand('repo-add', [
        '-q',
        join(repo, 'tolvan.db.tar.gz'),
        ...files.map((f) => join(repo, f)),
      ])
      if (added.code !== 0) throw new Error(`repo-add failed:\n${added.stdout}${added.stderr}`)
    } else {
      await Promise.all([buildRpms(repo, available), buildRpms(preinstalled, [...base, ...installed])])
      const made = await runCommand('createrepo_c', ['-q', repo])
      if (made.code !== 0) throw new Error(`createrepo_c failed:\n${made.stdout}${made.stderr}`)
    }
    for (const dir of [repo, preinstalled]) chmodSync(dir, 0o755)
    return { path, remove }
  } catch (error) {
    remove()
    throw error
  }
}

// Runs `work` as root in the sandbox of `manager`'s distribution, with the
// repository at /srv/repo. Resolves to { status, output }; the setup's own
// output is left out, and a failed setup rejects.
export async function inDistributionSandbox(manager, repository, work) {
  const distribution = DISTRIBUTIONS[manager]
  const others = Object.entries(MANAGERS)
    .filter(([name]) => name !== manager)
    .flatMap(([, tools]) => tools)
  const setup = [
    'set -e',
    sh`rm -f /etc/os-release /usr/lib/os-release; printf '%s' ${distribution.osRelease} > /etc/os-release`,
    `for t in ${others.join(' ')}; do rm -f /usr/bin/$t /usr/sbin/$t; done`,
    // Nor Debian's package state, nor its services (this machine's, seen
    // through the layers).
    'rm -rf /var/lib/dpkg /var/lib/apt /etc/apt /etc/init.d',
    ...distribution.setup,
  ].join('\n')
  const script = `( ${setup} ) > /tmp/setup.log 2>&1 || { echo 'sandbox setup failed:'; cat /tmp/setup.log; exit 99; } >&2
${work}`
  const run = await sandboxed(script, [
    [join(repository.path, 'repo'), REPO],
    [join(repository.path, 'installed'), INSTALLED],
  ])
  if (run.status === 99 && run.output.includes('sandbox setup failed:')) throw new Error(run.output)
  return run
}
