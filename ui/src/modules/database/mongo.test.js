import { describe, expect, it } from 'vitest'
import { execFileSync, spawnSync } from 'node:child_process'
import {
  chmodSync,
  copyFileSync,
  existsSync,
  mkdirSync,
  mkdtempSync,
  readFileSync,
  rmSync,
  writeFileSync,
} from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { MONGO_KEY_FINGERPRINT, MONGO_REPOSITORY, mongoRepositoryScript } from './engines.js'
import { readFixture } from '../../testing/fixtures.js'
import {
  ALL_DATABASES,
  mongoAdapter,
  mongoBackupJob,
  mongoBodies,
  mongoDumpConfig,
  mongoScript,
  parseMongoAnswer,
  parseMongoDbs,
  parseMongoUsers,
} from './mongo.js'

const fixture = (name) => readFixture(import.meta.url, name)
const shop = { name: 'shop', scope: 'shop' }

describe('scripts', () => {
  it('puts the URI and the body in the script, and prints the result after the mark', () => {
    expect(mongoScript('mongodb://127.0.0.1:27017/admin?directConnection=true', 'return 1;')).toBe(
      'db = connect("mongodb://127.0.0.1:27017/admin?directConnection=true");\n' +
        'const result = (() => { return 1; })();\n' +
        'print("__JSON__" + JSON.stringify(result ?? null));\n',
    )
  })

  it.each([
    ['createDb', ['shop'], 'db.getSiblingDB("shop").createCollection("_init"); return 1;'],
    [
      'createUser',
      ['app', 'p"w\\', ''],
      'db.getSiblingDB("admin").createUser({ user: "app", pwd: "p\\"w\\\\", roles: [] }); return 1;',
    ],
    ['dropUser', [shop], 'return db.getSiblingDB("shop").dropUser("shop");'],
    [
      'grant',
      [shop, 'shop', 'readwrite'],
      'db.getSiblingDB("shop").grantRolesToUser("shop", [{"role":"readWrite","db":"shop"}]); return 1;',
    ],
    [
      'grant',
      [shop, 'shop', 'all'],
      'db.getSiblingDB("shop").grantRolesToUser("shop", [{"role":"root","db":"admin"}]); return 1;',
    ],
  ])('%s %j', (operation, args, body) => {
    expect(mongoBodies[operation](...args)).toBe(body)
  })

  it('refuses bad names before anything runs', () => {
    expect(() => mongoBodies.createDb('a b')).toThrow('Database name may only contain')
    expect(() => mongoBodies.createUser('app', 'p', 'x y')).toThrow('Auth database may only contain')
  })

  it('keeps the login of a dump in its configuration file', () => {
    expect(mongoDumpConfig({ user: 'root', password: 'p@ss:"' }, 27017)).toBe(
      'uri: "mongodb://root:p%40ss%3A%22@127.0.0.1:27017/?authSource=admin&directConnection=true"\n',
    )
    const job = String(mongoBackupJob({ configFile: '/p/c', database: '--out=/x', output: '/b/x.archive.gz' }))
    expect(job).toContain("mongodump --config='/p/c' --db='--out=/x' --archive='/b/x.archive.gz' --gzip")
    expect(job).toContain("[ $r -eq 0 ] || rm -f -- '/b/x.archive.gz'")
  })
})

describe('reading the answer', () => {
  it('reads only the mark line, past warnings', () => {
    const dbs = parseMongoDbs(parseMongoAnswer(fixture('mongosh-list-dbs.txt')))
    expect(dbs.find((d) => d.name === 'blank')).toEqual({ name: 'blank', size: 0, extra: 'empty', system: false })
    expect(dbs.filter((d) => d.system).map((d) => d.name)).toEqual(['admin', 'config', 'local'])
  })

  it('describes users by their roles', () => {
    expect(parseMongoUsers(parseMongoAnswer(fixture('mongosh-list-users.txt')))[1]).toEqual({
      key: 'shop.shop',
      name: 'shop',
      scope: 'shop',
      info: 'dbOwner@shop, read@reports',
      system: false,
    })
  })

  it('fails with the output when there is no answer', () => {
    expect(() => parseMongoAnswer(fixture('mongosh-unauthorized.txt'))).toThrow('requires authentication')
    expect(() => parseMongoAnswer('  \n')).toThrow('No output from mongosh')
  })
})

describe('the adapter', () => {
  // A session that records what it was given and answers like mongosh.
  function fakeSession(stdout, code = 0) {
    const seen = { files: [], commands: [] }
    return {
      seen,
      profile: { username: 'u' },
      withTempFiles: async (contents, fn) => {
        seen.files.push(...contents)
        return fn(contents.map((_, i) => `/p/${i}`))
      },
      exec: async (command) => {
        seen.commands.push(String(command))
        return { code, stdout, stderr: code ? 'MongoServerError: Authentication failed.' : '' }
      },
    }
  }

  it('sends the login only inside the script file', async () => {
    const session = fakeSession(fixture('mongosh-list-dbs.txt'))
    const adapter = mongoAdapter(session, () => ({ user: 'admin', password: 's3cr:t' }))
    expect((await adapter.listDbs()).length).toBe(5)
    expect(session.seen.files[0]).toContain('mongodb://admin:s3cr%3At@127.0.0.1:27017/admin?authSource=admin')
    expect(session.seen.commands.join('\n')).not.toContain('s3cr')
  })

  it("fails with the shell's error when it ends without an answer", async () => {
    const adapter = mongoAdapter(fakeSession('', 1))
    await expect(adapter.listUsers()).rejects.toThrow('Authentication failed.')
  })
})

describe('revoking', () => {
  it('takes back the root grant of all databases as well as the roles on one database', () => {
    const all = mongoBodies.revoke(shop, ALL_DATABASES)
    expect(all).toContain('.filter(r => r.role === "root" && r.db === "admin")')
    expect(mongoBodies.grant(shop, 'shop', 'all')).toContain('{"role":"root","db":"admin"}')
    expect(mongoBodies.revoke(shop, 'we"ird')).toContain('.filter(r => r.db === "we\\"ird")')
  })
})

// The repository script with this machine's gpg, a curl that hands out a
// local key and a recording apt-get, in a sandbox whose keyring and source
// folders are empty temporary ones.
const KEY = '/usr/share/keyrings/debian-archive-bookworm-stable.gpg'
const sandboxMissing = () =>
  process.getuid() !== 0 ||
  !existsSync(KEY) ||
  ['bwrap', 'gpg'].some((t) => spawnSync('sh', ['-c', `command -v ${t}`]).status)

describe.skipIf(sandboxMissing())('adding the MongoDB repository, in a sandbox', () => {
  const keyFingerprint = () =>
    execFileSync('gpg', ['--batch', '--with-colons', '--show-keys', KEY], { encoding: 'utf8' })
      .split('\n')
      .find((line) => line.startsWith('fpr:'))
      .split(':')[9]

  function addRepository(fingerprint) {
    const top = mkdtempSync(join(tmpdir(), 'tolvanrik-mongo-repo-'))
    try {
      for (const d of ['bin', 'keyrings', 'sources']) mkdirSync(join(top, d))
      writeFileSync(
        join(top, 'bin/curl'),
        `#!/bin/sh\nwhile [ $# -gt 0 ]; do [ "$1" = -o ] && out=$2; shift; done\ncp '${top}/served.gpg' "$out"\n`,
      )
      writeFileSync(join(top, 'bin/apt-get'), `#!/bin/sh\necho "apt-get $*" >> '${top}/calls'\n`)
      copyFileSync(KEY, join(top, 'served.gpg'))
      for (const tool of ['curl', 'apt-get']) chmodSync(join(top, 'bin', tool), 0o755)
      writeFileSync(join(top, 'calls'), '')
      const script = String(
        mongoRepositoryScript({ pkg: 'apt', osId: 'debian', codename: 'bookworm' }, MONGO_REPOSITORY, fingerprint),
      )
      const run = spawnSync(
        'bwrap',
        [
          '--ro-bind',
          '/',
          '/',
          '--tmpfs',
          '/tmp',
          '--bind',
          top,
          top,
          '--bind',
          join(top, 'keyrings'),
          '/usr/share/keyrings',
          '--bind',
          join(top, 'sources'),
          '/etc/apt/sources.list.d',
          '--dev',
          '/dev',
          '--proc',
          '/proc',
          '--setenv',
          'PATH',
          `${top}/bin:/usr/bin:/bin`,
          '--',
          'sh',
          '-c',
          script,
        ],
        { encoding: 'utf8' },
      )
      const read = (path) => (existsSync(path) ? readFileSync(path) : null)
      return {
        status: run.status,
        stderr: run.stderr,
        calls: readFileSync(join(top, 'calls'), 'utf8'),
        keyring: read(join(top, 'keyrings/mongodb-server-8.0.gpg')),
        list: read(join(top, 'sources/mongodb-org-8.0.list'))?.toString() ?? null,
      }
    } finally {
      rmSync(top, { recursive: true, force: true })
    }
  }

  it('trusts the key only when it is the published one, and refuses any other', () => {
    const good = addRepository(keyFingerprint())
    expect(good.status, good.stderr).toBe(0)
    expect(good.keyring.length).toBeGreaterThan(100)
    expect(good.list).toBe(
      'deb [signed-by=/usr/share/keyrings/mongodb-server-8.0.gpg] https://repo.mongodb.org/apt/debian bookworm/mongodb-org/8.0 main\n',
    )
    expect(good.calls).toContain('apt-get install -y mongodb-org')

    // The key served is not the one whose fingerprint the page holds.
    const bad = addRepository(MONGO_KEY_FINGERPRINT)
    expect(bad.status).toBe(1)
    expect(bad.stderr).toContain('is not the published one')
    expect(bad.keyring).toBe(null)
    expect(bad.list).toBe(null)
    expect(bad.calls).not.toContain('mongodb-org')
  })
})
