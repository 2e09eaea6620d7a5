import { describe, expect, it } from 'vitest'
import { execFileSync } from 'node:child_process'
import { readFixture } from '../../testing/fixtures.js'
import { ServerSession } from '../../session/ServerSession.js'
import {
  DETECT_COMMAND,
  MYSQL_CANDIDATE_COMMAND,
  applyServiceStatus,
  folderOf,
  hasInstallCandidate,
  installPlan,
  logsCommand,
  mongoRepositoryScript,
  parseDetection,
  serviceStatusCommand,
  uninstallCommand,
  uninstallMessage,
  MONGO_KEY_FINGERPRINT,
} from './engines.js'
import {
  backupTarget,
  backupWord,
  connectionUrl,
  dropUserPlan,
  listErrorText,
  quickSetupSummary,
} from './databasePage.js'

const fixture = (name) => readFixture(import.meta.url, name)

function session(sys) {
  const s = new ServerSession({ name: 't', host: 'db.example.test' })
  s.sys = { osId: 'debian', osLike: '', codename: 'bookworm', versionId: '12', arch: 'x86_64', systemd: true, ...sys }
  return s
}

describe('detection', () => {
  it("reads this machine's MariaDB and PostgreSQL, and no MongoDB", () => {
    const states = parseDetection(fixture('detect-debian12.txt'), { debian: true })
    expect(states.mysql).toMatchObject({ installed: true, version: '10.11.19', flavor: 'MariaDB', service: 'mariadb' })
    expect(states.postgres).toMatchObject({ installed: true, version: '15.18', service: 'postgresql' })
    expect(states.mongo.installed).toBe(false)
  })

  it.each([
    ['mysqld  Ver 8.0.39 for Linux on x86_64 (MySQL Community Server - GPL)', true, '8.0.39', 'mysql'],
    ['mysqld  Ver 8.0.39 for Linux on x86_64 (MySQL Community Server - GPL)', false, '8.0.39', 'mysqld'],
    ['/usr/libexec/mysqld  Ver 5.5.5-10.5.22-MariaDB for Linux', false, '10.5.22', 'mariadb'],
  ])('%s', (text, debian, version, service) => {
    expect(parseDetection(`==mysql\n${text}\n==postgres\n==mongo\n`, { debian }).mysql).toMatchObject({
      version,
      service,
    })
  })

  it('runs the detection script here and finds the installed engines', () => {
    const states = parseDetection(execFileSync('sh', ['-c', String(DETECT_COMMAND)], { encoding: 'utf8' }))
    expect(states.mysql.installed || states.postgres.installed).toBe(true)
  })

  it('reads the service states of the installed engines only', () => {
    const s = session()
    const states = parseDetection(fixture('detect-debian12.txt'), { debian: true })
    expect(String(serviceStatusCommand(s, states))).toContain(
      "echo '==mysql'; printf '%s|%s' \"$(systemctl is-active 'mariadb'",
    )
    applyServiceStatus(states, '==mysql\nactive|enabled\n==postgres\n|\n')
    expect([states.mysql.active, states.mysql.enabled, states.postgres.active]).toEqual([
      'active',
      'enabled',
      'unknown',
    ])
    expect(serviceStatusCommand(s, parseDetection('==mysql\n==postgres\n==mongo\n'))).toBe(null)
  })
})

describe('installing and removing', () => {
  it('installs, enables and starts', () => {
    const plan = installPlan(session({ pkg: 'apt' }), 'mariadb')
    expect(String(plan.command)).toBe(
      "export DEBIAN_FRONTEND=noninteractive; apt-get update && apt-get install -y mariadb-server && { systemctl enable 'mariadb' || true; } && systemctl start 'mariadb'",
    )
    expect(String(installPlan(session({ pkg: 'dnf' }), 'postgres').command)).toContain(
      'dnf install -y postgresql-server postgresql-contrib && (postgresql-setup --initdb || true) && {',
    )
    expect(installPlan(session({ pkg: 'dnf' }), 'mysql').service).toBe('mysqld')
  })

  // The names the distributions of each package manager give the servers;
  // the uninstall removes what the install put there.
  it.each([
    ['apt', 'mariadb', ['mariadb-server']],
    ['apt', 'postgres', ['postgresql', 'postgresql-contrib']],
    ['dnf', 'mariadb', ['mariadb-server']],
    ['dnf', 'postgres', ['postgresql-server', 'postgresql-contrib']],
    ['yum', 'mysql', ['mysql-server']],
    ['zypper', 'mariadb', ['mariadb']],
    ['zypper', 'postgres', ['postgresql-server', 'postgresql-contrib']],
    ['pacman', 'mariadb', ['mariadb']],
    ['pacman', 'postgres', ['postgresql']],
    ['apk', 'mariadb', ['mariadb']],
  ])('%s installs %s as %j and removes the same', (pkg, kind, names) => {
    const s = session({ pkg })
    expect(String(installPlan(s, kind).command)).toContain(String(s.installCmd(names)))
    const state = kind === 'mariadb' ? { service: 'mariadb', flavor: 'MariaDB' } : { service: 'postgresql' }
    const engine = kind === 'mariadb' ? 'mysql' : kind
    // apt removes whatever dpkg lists of the engine (below).
    if (pkg !== 'apt') {
      expect(String(uninstallCommand(s, engine, state))).toContain(names.map((name) => `'${name}'`).join(' '))
    }
  })

  it('knows that Debian 12 has no mysql-server to install', () => {
    expect(hasInstallCandidate(fixture('apt-policy-mysql-server.txt'))).toBe(false)
    expect(hasInstallCandidate('mysql-server:\n  Installed: (none)\n  Candidate: 8.0.39-0ubuntu1\n')).toBe(true)
    expect(hasInstallCandidate('')).toBe(false)
    expect(hasInstallCandidate(execFileSync('sh', ['-c', String(MYSQL_CANDIDATE_COMMAND)], { encoding: 'utf8' }))).toBe(
      false,
    )
  })

  it('adds the vendor repository for the system', () => {
    expect(String(mongoRepositoryScript(session({ pkg: 'apt', osId: 'ubuntu', codename: 'noble' }).sys))).toContain(
      '/apt/ubuntu noble/mongodb-org/8.0 multiverse',
    )
    expect(String(mongoRepositoryScript(session({ pkg: 'apt' }).sys))).toContain(
      '/apt/debian bookworm/mongodb-org/8.0 main',
    )
    const rpm = String(mongoRepositoryScript(session({ pkg: 'dnf', versionId: '9.4', arch: 'aarch64' }).sys))
    expect(rpm).toContain('/yum/redhat/9/mongodb-org/8.0/aarch64/')
    expect(rpm).toMatch(/\ndnf install -y mongodb-org$/)
    // The key is checked before the repository file names it.
    expect(rpm.indexOf(MONGO_KEY_FINGERPRINT)).toBeGreaterThan(0)
    expect(rpm.indexOf('is not the published one')).toBeLessThan(rpm.indexOf('/etc/yum.repos.d/mongodb-org-8.0.repo'))
    expect(String(mongoRepositoryScript({ pkg: 'apk' }))).toContain(
      'supported on Debian/Ubuntu and RHEL-based systems only',
    )
  })

  it('removes the packages that are installed, never purging them', () => {
    const apt = String(uninstallCommand(session({ pkg: 'apt' }), 'mysql', { service: 'mariadb', flavor: 'MariaDB' }))
    expect(apt).toBe(
      "systemctl stop 'mariadb' 2>/dev/null; export DEBIAN_FRONTEND=noninteractive; dpkg -l | awk '/^ii/ && $2 ~ /^(mysql-|mariadb-|galera)/ {print $2}' | xargs -r apt-get -o APT::Get::Purge=false remove -y && apt-get -o APT::Get::Purge=false autoremove -y",
    )
    expect(String(uninstallCommand(session({ pkg: 'dnf' }), 'mongo', { service: 'mongod' }))).toBe(
      "systemctl stop 'mongod' 2>/dev/null; dnf remove -y 'mongodb-org*' 'mongodb-mongosh'",
    )
    // pacman removes nothing when one name is not installed: only installed names reach it.
    expect(String(uninstallCommand(session({ pkg: 'pacman' }), 'postgres', { service: 'postgresql' }))).toContain(
      "pacman -Qq 'postgresql' 2>/dev/null | xargs -r pacman -R --noconfirm",
    )
  })

  it('says truthfully what the uninstall keeps', () => {
    expect(uninstallMessage(session({ pkg: 'apt' }), 'postgres', 'PostgreSQL')).toBe(
      'PostgreSQL will be stopped and its packages removed (not purged). Its data and configuration stay on the server (usually: clusters in /var/lib/postgresql, configuration in /etc/postgresql). Make a backup first all the same.',
    )
    expect(uninstallMessage(session({ pkg: 'dnf' }), 'mysql', 'MariaDB')).toContain(
      'Its data stays on the server (usually: databases in /var/lib/mysql); configuration files you changed are kept beside the originals as .rpmsave.',
    )
    expect(uninstallMessage(session({ pkg: 'apk' }), 'mongo', 'MongoDB')).toContain('Its data directory stays')
  })
})

describe('logs', () => {
  it('shows the log files that exist without failing on the missing ones', () => {
    // No server here has all three engines' logs, so at least one file is missing.
    const command = String(logsCommand(session({ systemd: false }), 'mariadb'))
    expect(() => execFileSync('sh', ['-c', command], { encoding: 'utf8' })).not.toThrow()
    expect(String(logsCommand(session({}), 'mariadb'))).toBe("journalctl -u 'mariadb' -n 300 --no-pager")
  })
})

describe('the page texts', () => {
  it('names a backup after the database and the UTC time', () => {
    const at = new Date(Date.UTC(2026, 2, 2, 9, 5, 3))
    expect(backupTarget('/home/ann', 'mysql', 'shop', at)).toEqual({
      folder: '/home/ann/backups',
      file: '/home/ann/backups/shop-20260302-090503.sql.gz',
    })
    expect(backupTarget('', 'mongo', 'shop', at).file).toBe('/tmp/backups/shop-20260302-090503.archive.gz')
  })

  it.each([
    ['../../../../tmp/pwned', 'tmp_pwned'],
    ['..', 'database'],
    ['.hidden', 'hidden'],
    ["a'b`c$d\\e\nf", 'a_b_c_d_e_f'],
    ['-x=y', 'x_y'],
    ['my-db_1', 'my-db_1'],
    ['x'.repeat(100), 'x'.repeat(64)],
  ])('makes the backup file name of %j a plain word inside ~/backups', (name, word) => {
    expect(backupWord(name)).toBe(word)
    const { folder, file } = backupTarget('/home/ann', 'postgres', name, new Date(0))
    expect(file).toBe(`${folder}/${word}-19700101-000000.sql.gz`)
  })

  it('refuses to drop the account the server says the page is, and says what dropping an administrator does', () => {
    const root = { name: 'root', scope: 'localhost', system: true, info: '' }
    const boss = { name: 'boss', scope: '%', system: false, info: '' }
    const asRoot = { own: [{ name: 'root', scope: 'localhost' }] }
    expect(dropUserPlan('mysql', root, asRoot).refuse).toContain('the account this page reaches the server through')
    const postgres = { name: 'postgres', scope: '', system: true }
    expect(dropUserPlan('postgres', postgres, { own: [{ name: 'postgres', scope: '' }] }).refuse).toContain(
      'dropping it would lock this page out',
    )
    // The login's account is the one the server names, whatever its host.
    const asBoss = { own: [{ name: 'boss', scope: '%' }], login: { user: 'boss' } }
    expect(dropUserPlan('mysql', boss, asBoss).refuse).toContain('the admin login this page uses')
    expect(dropUserPlan('mysql', { ...boss, scope: 'localhost' }, asBoss)).toEqual({
      message: 'Delete user "boss" (localhost)?',
    })
    const withLogin = dropUserPlan('mysql', root, { ...asBoss, login: { user: 'boss' } }).message
    expect(withLogin).toContain("is one of the server's administrative accounts")
    expect(withLogin).toContain('This page keeps working through boss@% (the admin login).')
    expect(withLogin).toContain('no longer reach MySQL through sudo')
    const mongoRoot = { name: 'admin', scope: 'admin', info: 'root@admin', system: false }
    expect(dropUserPlan('mongo', mongoRoot).message).toContain('logs in without an account')
    expect(
      dropUserPlan('mongo', mongoRoot, { own: [{ name: 'admin', scope: 'admin' }], login: {} }).refuse,
    ).toBeTruthy()
    expect(dropUserPlan('mysql', { ...boss, name: 'app\nx', scope: 'localhost' }, asRoot)).toEqual({
      message: 'Delete user "app␊x" (localhost)?',
    })
  })

  it('names the views, routines, triggers and events a user is the definer of', () => {
    const app = { name: 'app', scope: 'localhost', system: false, info: '' }
    const views = ['a', 'b', 'c', 'd', 'e', 'f', 'g'].map((v) => ({ kind: 'view', name: `shop.${v}` }))
    const defined = [{ kind: 'event', name: 'shop.nightly' }, ...views, { kind: 'routine', name: 'shop.p\n1' }]
    const { message } = dropUserPlan('mysql', app, { own: [{ name: 'root', scope: 'localhost' }], defined })
    expect(message).toBe(
      '"app" (localhost) is the definer of 7 views (shop.a, shop.b, shop.c, shop.d, shop.e and 2 more), 1 routine (shop.p␊1) and 1 event (shop.nightly): once the user is gone, using them fails for everyone, root included ("The user specified as a definer does not exist"), until they are made again with another definer. Delete user "app" (localhost)?',
    )
    const root = { name: 'root', scope: '%', system: false, info: '' }
    const trigger = [{ kind: 'trigger', name: 'shop.t' }]
    expect(dropUserPlan('mysql', root, { defined: trigger }).message).toMatch(
      /administrative accounts: .* is the definer of 1 trigger \(shop\.t\).* Delete it\?$/,
    )
  })

  it('adds the admin login hint to access errors', () => {
    expect(listErrorText('mysql', "ERROR 1698 (28000): Access denied for user 'root'@'localhost'")).toContain(
      'Click "Admin login" and enter MySQL admin credentials.',
    )
    expect(listErrorText('mongo', fixture('mongosh-unauthorized.txt').trim())).toContain('access control enabled')
    expect(listErrorText('postgres', 'Access denied')).toBe('Access denied')
  })

  it("gives a connection URL with the server's host when the user may come from anywhere", () => {
    const values = { user: 'app', password: 'p w/@', database: 'shop', host: '%', profileHost: 'db.example.test' }
    expect(connectionUrl('mysql', values)).toBe('mysql://app:p%20w%2F%40@db.example.test:3306/shop')
    expect(connectionUrl('mysql', { ...values, host: '10.0.0.%' })).toContain('@localhost:3306/')
    expect(connectionUrl('mongo', values)).toBe('mongodb://app:p%20w%2F%40@localhost:27017/shop?authSource=shop')
    expect(quickSetupSummary('mysql', values).split('\n').slice(0, 3)).toEqual([
      'Database:  shop',
      'User:      app@%',
      'Password:  p w/@',
    ])
  })

  it('opens the folder of the configuration file', () => {
    expect(folderOf('/etc/postgresql/15/main/postgresql.conf')).toBe('/etc/postgresql/15/main')
    expect(folderOf('/postgresql.conf')).toBe('/')
  })
})
