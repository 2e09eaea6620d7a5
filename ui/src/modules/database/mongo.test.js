import { describe, expect, it } from 'vitest'
import { readFixture } from '../../testing/fixtures.js'
import {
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
