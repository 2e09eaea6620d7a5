// Uninstalling an engine keeps its data and configuration. The page's script
// runs twice: against recording package tools for every engine and system,
// and, for the engines Debian ships here, for real with Debian's own
// maintainer scripts inside a sandbox whose /usr, /etc and /var are
// copy-on-write layers over this machine's (nothing here changes).
import { describe, expect, it } from 'vitest'
import { execFileSync } from 'node:child_process'
import { chmodSync, existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { sh } from '../../shell.js'
import { ServerSession } from '../../session/ServerSession.js'
import {
  inPackageSandbox as inSandbox,
  packageSandboxUnavailable as sandboxUnavailable,
} from '../../testing/packageSandbox.js'
import { uninstallCommand } from './engines.js'

function session(pkg) {
  const s = new ServerSession({ name: 't', host: 'db.example.test' })
  s.sys = { pkg, osId: 'debian', osLike: '', codename: 'bookworm', versionId: '12', arch: 'x86_64', systemd: false }
  return s
}

const STATES = {
  mysql: { service: 'mariadb', flavor: 'MariaDB' },
  postgres: { service: 'postgresql', flavor: 'PostgreSQL' },
  mongo: { service: 'mongod', flavor: 'MongoDB' },
}

// What dpkg -l lists on a server with every engine installed.
const INSTALLED = [
  'mariadb-server',
  'mariadb-common',
  'mysql-common',
  'galera-4',
  'postgresql-15',
  'postgresql-common',
  'mongodb-org-server',
  'mongodb-mongosh',
  'libpq5',
]

function recordingTools(folder) {
  const log = join(folder, 'calls')
  const tool = (name, body = '') => {
    const path = join(folder, name)
    writeFileSync(path, `#!/bin/sh\nprintf '%s\\n' "${name} $*" >> '${log}'\n${body}`)
    chmodSync(path, 0o755)
  }
  for (const name of ['apt-get', 'dnf', 'yum', 'zypper', 'apk', 'pacman', 'service']) tool(name)
  tool('dpkg', INSTALLED.map((name) => `printf 'ii  %s  1.0  amd64  x\\n' '${name}'`).join('\n'))
  return log
}

describe('the uninstall script, with recording package tools', () => {
  it.each(
    ['mysql', 'postgres', 'mongo'].flatMap((engine) =>
      ['apt', 'dnf', 'yum', 'zypper', 'pacman'].map((pkg) => [engine, pkg]),
    ),
  )('%s on %s removes the engine and never purges', (engine, pkg) => {
    const folder = mkdtempSync(join(tmpdir(), 'tolvanrik-uninstall-'))
    try {
      const log = recordingTools(folder)
      const script = String(uninstallCommand(session(pkg), engine, STATES[engine]))
      execFileSync('sh', ['-c', script], { env: { ...process.env, PATH: `${folder}:${process.env.PATH}` } })
      const calls = readFileSync(log, 'utf8').trim().split('\n')
      const removing = calls.filter((call) => !call.startsWith('service ') && !call.startsWith('dpkg '))
      expect(removing.length).toBeGreaterThan(0)
      for (const call of removing) {
        expect(call).not.toMatch(/purge|--purge|-Rn|-Rs|--remove-config/)
        if (pkg === 'apt') expect(call).toContain('-o APT::Get::Purge=false')
      }
      if (pkg === 'apt') {
        const removed = removing[0].split(' ').slice(5)
        const own = { mysql: /^(mysql-|mariadb-|galera)/, postgres: /^postgresql/, mongo: /^mongodb-/ }[engine]
        expect(removed).toEqual(INSTALLED.filter((name) => own.test(name)))
        expect(removing[0]).toMatch(/^apt-get -o APT::Get::Purge=false remove -y /)
      }
    } finally {
      rmSync(folder, { recursive: true, force: true })
    }
  })
})

// A file the user changed: a line appended (a log written to), which must
// still be there after the removal.
const EDIT = '# changed here, to be kept'
const change = (files) => files.map((f) => `mkdir -p "$(dirname "${f}")"; echo '${EDIT}' >> "${f}"`).join('; ')
// "kept FILE" or "lost FILE" for each file (a changed one is kept only with
// its change), then "still installed NAME" for each package matching `packages`.
const report = (files, changed, packages) =>
  [
    ...files.map((f) => `if [ -f "${f}" ]; then echo "kept ${f}"; else echo "lost ${f}"; fi`),
    ...changed.map(
      (f) => `if grep -qxF '${EDIT}' "${f}" 2>/dev/null; then echo "kept ${f}"; else echo "lost ${f}"; fi`,
    ),
    `dpkg -l | awk '/^ii/ && $2 ~ /${packages}/ {print "still installed " $2}'`,
  ].join('; ')

function expectAllKept(run, count) {
  expect(run.status, run.output).toBe(0)
  expect(run.output).not.toContain('lost ')
  expect(run.output.match(/^kept /gm)).toHaveLength(count)
  expect(run.output).not.toContain('still installed')
}

const PG_FILES = ['/var/lib/postgresql/$v/keepme/PG_VERSION', '/var/lib/postgresql/$v/keepme/marker']
const PG_CHANGED = [
  '/etc/postgresql/$v/keepme/postgresql.conf',
  '/etc/postgresql-common/createcluster.conf',
  '/var/log/postgresql/postgresql-$v-keepme.log',
]
const PG_CLUSTER = sh.script(
  `set -e; v=$(ls /usr/lib/postgresql | sort -n | tail -1); pg_createcluster "$v" keepme >/dev/null; echo "$v" > /tmp/pg-version; echo kept > "/var/lib/postgresql/$v/keepme/marker"; ${change(PG_CHANGED)}`,
)
const PG_KEPT = sh.script(`v=$(cat /tmp/pg-version); ${report(PG_FILES, PG_CHANGED, '^postgresql')}`)

describe.skipIf(sandboxUnavailable('postgresql-common'))(
  "uninstalling PostgreSQL with Debian's maintainer scripts, in a sandbox",
  { timeout: 900000 },
  () => {
    it('keeps the clusters, their logs and changed configuration, where a purge drops them', async () => {
      const script = String(uninstallCommand(session('apt'), 'postgres', STATES.postgres))
      const removed = await inSandbox(`${PG_CLUSTER}\n${script}\n${PG_KEPT}`)
      expectAllKept(removed, PG_FILES.length + PG_CHANGED.length)

      // The same packages purged: Debian drops every cluster.
      const purge = sh.script(
        "export DEBIAN_FRONTEND=noninteractive; dpkg -l | awk '/^ii/ && $2 ~ /^postgresql/ {print $2}' | xargs -r apt-get purge -y",
      )
      const purged = await inSandbox(`${PG_CLUSTER}\n${purge}\n${PG_KEPT}`)
      expect(purged.output).toMatch(/lost \/var\/lib\/postgresql\/\d+\/keepme\/PG_VERSION/)
      expect(purged.output).toMatch(/lost \/etc\/postgresql\/\d+\/keepme\/postgresql\.conf/)
    })
  },
)

const MARIADB_FILES = ['/var/lib/mysql/keepme/marker', '/var/lib/mysql/mysql/db.frm']
const MARIADB_CHANGED = [
  '/etc/mysql/mariadb.conf.d/50-server.cnf',
  '/etc/mysql/mariadb.cnf',
  '/var/log/mysql/error.log',
]
const MARIADB_DATA = sh.script(
  `set -e; mkdir -p /var/lib/mysql/keepme; echo kept > /var/lib/mysql/keepme/marker; ${change(MARIADB_CHANGED)}`,
)
const MARIADB_KEPT = sh.script(report(MARIADB_FILES, MARIADB_CHANGED, '^mariadb-server'))

describe.skipIf(sandboxUnavailable('mariadb-server') || !existsSync('/var/lib/mysql/mysql'))(
  "uninstalling MariaDB with Debian's maintainer scripts, in a sandbox",
  { timeout: 900000 },
  () => {
    it('keeps the databases, the logs and the changed configuration', async () => {
      const script = String(uninstallCommand(session('apt'), 'mysql', STATES.mysql))
      const removed = await inSandbox(`${MARIADB_DATA}\n${script}\n${MARIADB_KEPT}`)
      expectAllKept(removed, MARIADB_FILES.length + MARIADB_CHANGED.length)
    })
  },
)
