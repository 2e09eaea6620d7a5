// Which database servers a server has, in which state, and the commands that
// install, remove and inspect them.
import { sh, unquoted } from '../../shell.js'
import { lines, section, sections } from '../../parsing.js'
import { aptRepositoryScript, rpmRepositoryScript } from '../webserver/signedRepository.js'

export const ENGINES = [
  { id: 'mysql', label: 'MySQL / MariaDB', name: 'MySQL' },
  { id: 'postgres', label: 'PostgreSQL', name: 'PostgreSQL' },
  { id: 'mongo', label: 'MongoDB', name: 'MongoDB' },
]

export const DETECT_COMMAND = sh.script(
  [
    "echo '==mysql'; { mariadbd --version || mysqld --version || /usr/sbin/mariadbd --version || /usr/sbin/mysqld --version || /usr/libexec/mysqld --version || /usr/libexec/mariadbd --version; } 2>/dev/null | head -1",
    `echo '==postgres'; for f in /usr/lib/postgresql/*/bin/postgres /usr/pgsql-*/bin/postgres /usr/bin/postgres /usr/local/bin/postgres; do if [ -x "$f" ]; then "$f" --version 2>/dev/null; break; fi; done`,
    "echo '==mongo'; mongod --version 2>/dev/null | head -1",
  ].join('; '),
)

const FLAVORS = { postgres: 'PostgreSQL', mongo: 'MongoDB' }
const SERVICES = { postgres: 'postgresql', mongo: 'mongod' }

function versionOf(engine, text) {
  if (engine === 'mysql') {
    const maria = /(\d+\.\d+\.\d+)-mariadb/i.exec(text)
    if (maria) return maria[1]
  }
  return /\d+(?:\.\d+){1,2}/.exec(text)?.[0] ?? ''
}

// One state per engine: { installed, version, flavor, service, active, enabled }.
export function parseDetection(output, { debian = false } = {}) {
  const found = sections(output)
  const states = {}
  for (const { id } of ENGINES) {
    const text = section(found, id)[0] ?? ''
    if (!text) {
      states[id] = { installed: false, version: '', flavor: '', service: '', active: 'unknown', enabled: 'unknown' }
      continue
    }
    const mariadb = id === 'mysql' && /mariadb/i.test(text)
    const flavor = id === 'mysql' ? (mariadb ? 'MariaDB' : 'MySQL') : FLAVORS[id]
    const service = id === 'mysql' ? (mariadb ? 'mariadb' : debian ? 'mysql' : 'mysqld') : SERVICES[id]
    states[id] = {
      installed: true,
      version: versionOf(id, text),
      flavor,
      service,
      active: 'unknown',
      enabled: 'unknown',
    }
  }
  return states
}

// The service states of the installed engines, read in one run.
export function serviceStatusCommand(session, states) {
  const parts = ENGINES.filter(({ id }) => states[id]?.installed).map(
    ({ id }) => sh`echo ${'==' + id}; ${session.serviceStatusSnippet(states[id].service)}; echo`,
  )
  return parts.length ? sh.join(parts, '; ') : null
}

export function applyServiceStatus(states, output) {
  const found = sections(output)
  for (const { id } of ENGINES) {
    const line = section(found, id)[0]
    if (!states[id]?.installed || line === undefined) continue
    const [active = '', enabled = ''] = line.split('|')
    states[id].active = active.trim() || 'unknown'
    states[id].enabled = enabled.trim() || 'unknown'
  }
  return states
}

// Installing ----------------------------------------------------------------

export const MONGO_REPOSITORY = {
  apt: 'https://repo.mongodb.org',
  yum: 'https://repo.mongodb.org',
  key: 'https://pgp.mongodb.com/server-8.0.asc',
}

// The key MongoDB signs its 8.0 packages with, as MongoDB publishes it.
export const MONGO_KEY_FINGERPRINT = '4B0752C1BCA238C0B4EE14DC41DE058A4E7DCA05'

// The vendor's key is checked against the fingerprint above before anything
// trusts it (signedRepository.js); a key that differs ends the install.
export function mongoRepositoryScript(sys, repository = MONGO_REPOSITORY, fingerprint = MONGO_KEY_FINGERPRINT) {
  if (!sys) return sh.script('echo "Unknown OS" >&2; exit 1')
  if (sys.pkg === 'apt') {
    const ubuntu = sys.osId === 'ubuntu' || String(sys.osLike).split(/\s+/).includes('ubuntu')
    const suite = ubuntu
      ? `/apt/ubuntu ${sys.codename}/mongodb-org/8.0 multiverse`
      : `/apt/debian ${sys.codename}/mongodb-org/8.0 main`
    return sh.join(
      [
        sh`set -e`,
        sh`export DEBIAN_FRONTEND=noninteractive`,
        sh`apt-get update`,
        sh`apt-get install -y gnupg curl`,
        aptRepositoryScript({
          keyUrl: repository.key,
          fingerprint,
          keyring: '/usr/share/keyrings/mongodb-server-8.0.gpg',
          listFile: '/etc/apt/sources.list.d/mongodb-org-8.0.list',
          source: `${repository.apt}${suite}`,
        }),
        sh`apt-get install -y mongodb-org`,
      ],
      '\n',
    )
  }
  if (sys.pkg === 'dnf' || sys.pkg === 'yum') {
    const major = String(sys.versionId ?? '').split('.')[0] || '9'
    const arch = sys.arch === 'aarch64' ? 'aarch64' : 'x86_64'
    const tool = unquoted.keyword(sys.pkg, ['dnf', 'yum'])
    return sh.join(
      [
        sh`set -e`,
        rpmRepositoryScript({
          keyUrl: repository.key,
          fingerprint,
          keyFile: '/etc/pki/rpm-gpg/RPM-GPG-KEY-mongodb-server-8.0',
          repoFile: '/etc/yum.repos.d/mongodb-org-8.0.repo',
          repo: {
            id: 'mongodb-org-8.0',
            name: 'MongoDB Repository',
            baseurl: `${repository.yum}/yum/redhat/${major}/mongodb-org/8.0/${arch}/`,
          },
        }),
        sh`${tool} install -y mongodb-org`,
      ],
      '\n',
    )
  }
  return sh.script(
    'echo "Automatic MongoDB installation is supported on Debian/Ubuntu and RHEL-based systems only." >&2; exit 1',
  )
}

// The packages of a database server as each package manager's distributions
// name them: the server (and PostgreSQL's extensions, which Arch carries in
// the server's package). openSUSE, Arch and Alpine call MariaDB's server
// "mariadb"; their MySQL is not in the distributions' own repositories.
const SERVER_PACKAGES = {
  mysql: { default: ['mysql-server'] },
  mariadb: {
    default: ['mariadb-server'],
    zypper: ['mariadb'],
    pacman: ['mariadb'],
    apk: ['mariadb'],
  },
  postgres: {
    default: ['postgresql', 'postgresql-contrib'],
    dnf: ['postgresql-server', 'postgresql-contrib'],
    yum: ['postgresql-server', 'postgresql-contrib'],
    zypper: ['postgresql-server', 'postgresql-contrib'],
    pacman: ['postgresql'],
  },
}

// kind: "mysql", "mariadb" or "postgres".
export const serverPackages = (pkg, kind) => SERVER_PACKAGES[kind][pkg] ?? SERVER_PACKAGES[kind].default

// kind: "mysql", "mariadb", "postgres" or "mongo". Answers { title, command, service }.
export function installPlan(session, kind) {
  const rhel = session.pkg === 'dnf' || session.pkg === 'yum'
  const install = () => session.installCmd(serverPackages(session.pkg, kind))
  const plans = {
    mysql: () => ({ title: 'MySQL', command: install(), service: session.pkg === 'apt' ? 'mysql' : 'mysqld' }),
    mariadb: () => ({ title: 'MariaDB', command: install(), service: 'mariadb' }),
    postgres: () => ({
      title: 'PostgreSQL',
      command: rhel ? sh`${install()} && (postgresql-setup --initdb || true)` : install(),
      service: 'postgresql',
    }),
    mongo: () => ({ title: 'MongoDB 8.0', command: mongoRepositoryScript(session.sys), service: 'mongod' }),
  }
  const plan = plans[kind]()
  const enable = session.serviceCmd(plan.service, 'enable')
  const start = session.serviceCmd(plan.service, 'start')
  return { ...plan, command: sh`${plan.command} && { ${enable} || true; } && ${start}` }
}

// Debian 12 carries MariaDB only: mysql-server has no install candidate
// there, and apt would fail after the update. Asked before the install.
export const MYSQL_CANDIDATE_COMMAND = sh.script('LC_ALL=C apt-cache policy mysql-server 2>/dev/null')

export const hasInstallCandidate = (output) =>
  lines(output).some((line) => /^\s*Candidate:\s*(?!\(none\))\S/.test(line))

export const NO_MYSQL_CANDIDATE =
  "MySQL is not available from this server's package repositories (mysql-server has no install candidate). Install MariaDB instead, or add MySQL's own repository first."

const REMOVE_PATTERNS = { mysql: '^(mysql-|mariadb-|galera)', postgres: '^postgresql', mongo: '^mongodb-' }

// Removing, never purging: a purge deletes what the packages leave on
// removal, and for PostgreSQL that is every cluster with its data and
// configuration. Purge is switched off explicitly, as apt's configuration may
// turn a removal into one.
const APT_KEEP = sh`-o APT::Get::Purge=false`
const REMOVE_KEEPING = {
  dnf: (p) => sh`dnf remove -y ${p}`,
  yum: (p) => sh`yum remove -y ${p}`,
  // 104: some of the names are not installed (the others are removed).
  zypper: (p) => sh`zypper --non-interactive remove ${p} || [ $? -eq 104 ]`,
  apk: (p) => sh`apk del ${p}`,
  // -n would delete changed configuration files as well. pacman removes
  // nothing when one name is not installed: only the installed ones are named.
  pacman: (p) => sh`pacman -Qq ${p} 2>/dev/null | xargs -r pacman -R --noconfirm`,
}

export function uninstallCommand(session, engine, state) {
  const stop = sh`${session.serviceCmd(state.service, 'stop')} 2>/dev/null`
  if (session.pkg === 'apt') {
    const installed = sh`dpkg -l | awk ${`/^ii/ && $2 ~ /${REMOVE_PATTERNS[engine]}/ {print $2}`}`
    return sh`${stop}; export DEBIAN_FRONTEND=noninteractive; ${installed} | xargs -r apt-get ${APT_KEEP} remove -y && apt-get ${APT_KEEP} autoremove -y`
  }
  const remove = REMOVE_KEEPING[session.pkg]
  if (!remove) return sh`${stop}; echo "No supported package manager found" >&2; exit 1`
  const names =
    engine === 'mongo'
      ? ['mongodb-org*', 'mongodb-mongosh']
      : serverPackages(session.pkg, engine === 'mysql' && state.flavor === 'MariaDB' ? 'mariadb' : engine)
  return sh`${stop}; ${remove(names)}`
}

// Where an engine's data and configuration usually live after the removal.
const KEPT = {
  apt: {
    mysql: 'databases in /var/lib/mysql, configuration in /etc/mysql',
    postgres: 'clusters in /var/lib/postgresql, configuration in /etc/postgresql',
    mongo: 'databases in /var/lib/mongodb, configuration in /etc/mongod.conf',
  },
  rpm: {
    mysql: 'databases in /var/lib/mysql',
    postgres: 'databases and their configuration in /var/lib/pgsql',
    mongo: 'databases in /var/lib/mongo',
  },
}

// The uninstall confirmation: what goes, and what stays on the server.
export function uninstallMessage(session, engine, name) {
  const removed = `${name} will be stopped and its packages removed (not purged).`
  const backup = 'Make a backup first all the same.'
  if (session.pkg === 'apt') {
    return `${removed} Its data and configuration stay on the server (usually: ${KEPT.apt[engine]}). ${backup}`
  }
  if (session.pkg === 'dnf' || session.pkg === 'yum') {
    return `${removed} Its data stays on the server (usually: ${KEPT.rpm[engine]}); configuration files you changed are kept beside the originals as .rpmsave. ${backup}`
  }
  return `${removed} Its data directory stays on the server. ${backup}`
}

export const logsCommand = (session, service) =>
  session.sys?.systemd
    ? sh`journalctl -u ${service} -n 300 --no-pager`
    : sh.script(
        // tail fails when any of the files is missing, though it printed the others.
        'tail -n 300 /var/log/mysql/error.log /var/log/postgresql/*.log /var/log/mongodb/mongod.log 2>/dev/null || true',
      )

export const configFolder = (engine, debian) =>
  ({
    mysql: debian ? '/etc/mysql' : '/etc/my.cnf.d',
    mongo: '/etc',
    postgres: debian ? '/etc/postgresql' : '/var/lib/pgsql/data',
  })[engine]

export const folderOf = (path) => {
  const cut = path.lastIndexOf('/')
  return cut > 0 ? path.slice(0, cut) : '/'
}

export const scriptSamples = () => {
  const session = (pkg, systemd = true) => ({
    pkg,
    sys: { pkg, systemd, osId: 'debian', osLike: '', codename: 'bookworm', versionId: '9.4', arch: 'x86_64' },
    installCmd: (p) => sh`apt-get install -y ${p}`,
    removeCmd: (p) => sh`dnf remove -y ${p}`,
    serviceCmd: (name, action) => sh`systemctl ${unquoted.keyword(action, ['enable', 'start', 'stop'])} ${name}`,
    serviceStatusSnippet: (name) => sh`printf '%s|%s' "$(systemctl is-active ${name})" x`,
  })
  const state = { service: 'mariadb', flavor: 'MariaDB' }
  return [
    ...['mysql', 'mariadb', 'postgres', 'mongo'].flatMap((kind) =>
      ['apt', 'dnf'].map((pkg) => ({
        name: `install ${kind} ${pkg}`,
        script: installPlan(session(pkg), kind).command,
      })),
    ),
    mongoRepositoryScript(null),
    mongoRepositoryScript({ pkg: 'zypper' }),
    ...['mysql', 'postgres', 'mongo'].flatMap((engine) =>
      ['apt', 'dnf'].map((pkg) => ({
        name: `remove ${engine} ${pkg}`,
        script: uninstallCommand(session(pkg), engine, state),
      })),
    ),
    serviceStatusCommand(session('apt'), {
      mysql: { installed: true, service: 'mariadb' },
      postgres: { installed: true, service: 'postgresql' },
    }),
    logsCommand(session('apt'), 'mariadb'),
    logsCommand(session('apt', false), 'mariadb'),
  ]
}
