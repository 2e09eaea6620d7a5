import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { execFileSync } from 'node:child_process'
import { existsSync } from 'node:fs'
import { readFixture } from '../../testing/fixtures.js'
import { realCoreUnavailable, startRealCore } from '../../testing/realCore.js'
import {
  formatPgGrants,
  parsePgDbs,
  parsePgUsers,
  pgBackupJob,
  pgStatements,
  postgresAdapter,
  psqlCommand,
} from './postgres.js'
import { backupFolderCommand, backupTarget, dropUserPlan } from './databasePage.js'
import { pgIdent } from './quoting.js'
import { postgresUnavailable, startPostgres, startAll } from './testServers.js'

const fixture = (name) => readFixture(import.meta.url, name)
const hex = (text) => Buffer.from(text).toString('hex')

describe('statements', () => {
  it.each([
    ['createDb', ['shop'], 'CREATE DATABASE "shop";'],
    ['createDb', ['shop', 'app'], 'CREATE DATABASE "shop" OWNER "app";'],
    ['createUser', ['app', "it's"], `CREATE ROLE "app" WITH LOGIN PASSWORD 'it''s';`],
    ['dropDb', ['we"ird'], 'DROP DATABASE "we""ird";'],
    ['setPassword', ['app', 'p\\'], `ALTER ROLE "app" WITH PASSWORD 'p\\';`],
    [
      'disown',
      ['app'],
      "SELECT format('ALTER %s %s SECURITY INVOKER', CASE WHEN to_jsonb(p) ->> 'prokind' = 'p' THEN 'PROCEDURE' ELSE 'FUNCTION' END, p.oid::regprocedure)" +
        " FROM pg_proc p JOIN pg_roles r ON r.oid = p.proowner WHERE r.rolname = 'app' AND p.prosecdef\n\\gexec\n" +
        'REASSIGN OWNED BY "app" TO postgres;\nDROP OWNED BY "app";',
    ],
  ])('%s %j', (operation, args, statement) => {
    expect(pgStatements[operation](...args)).toBe(statement)
  })

  it.each([
    ['createDb', ['1st db'], 'Database name may only contain'],
    ['createDb', ['shop', 'a b'], 'Owner may only contain'],
    ['createUser', ['-x', 'p'], 'User name may only contain'],
    ['grantInDb', ['app', 'shop', 'owner', ''], 'Unknown privilege level'],
  ])('%s %j is refused', (operation, args, message) => {
    expect(() => pgStatements[operation](...args)).toThrow(message)
  })

  it("sets default privileges for the owner's new tables too, and takes them back on revoke", () => {
    const grant = pgStatements.grantInDb('reader', 'shop', 'read', 'app')
    expect(grant).toContain('ALTER DEFAULT PRIVILEGES IN SCHEMA public GRANT SELECT ON TABLES TO "reader";')
    expect(grant).toContain(
      'ALTER DEFAULT PRIVILEGES FOR ROLE "app" IN SCHEMA public GRANT SELECT ON TABLES TO "reader";',
    )
    expect(grant).not.toContain('GRANT ALL PRIVILEGES ON DATABASE')
    expect(pgStatements.grantInDb('app', 'shop', 'all', 'postgres')).not.toContain('FOR ROLE')
    const revoke = pgStatements.revokeInDb('reader', 'app')
    expect(revoke).toContain('ALTER DEFAULT PRIVILEGES IN SCHEMA public REVOKE ALL ON TABLES FROM "reader";')
    expect(revoke).toContain(
      'ALTER DEFAULT PRIVILEGES FOR ROLE "app" IN SCHEMA public REVOKE ALL ON SEQUENCES FROM "reader";',
    )
  })
})

describe('commands', () => {
  it('never lets a database name be read as a connection string or an option', () => {
    expect(String(psqlCommand({ file: '/p/q', database: 'host=evil' }))).toMatch(
      /as_pg psql -X -q -At -v ON_ERROR_STOP=1 -F "\$\(printf '\\t'\)" -d 'dbname='\\''host=evil'\\''' < '\/p\/q'$/,
    )
    expect(String(pgBackupJob({ database: '-f/x', output: '/b/x.sql.gz', owner: 'u' }))).toContain(
      `as_pg pg_dump -- 'dbname='\\''-f/x'\\'''; echo $?`,
    )
  })
})

describe('reading the output', () => {
  it('reads databases with owner and encoding', () => {
    expect(parsePgDbs(fixture('postgres-dbs.txt'))).toEqual([
      { name: 'postgres', size: 7634279, extra: 'owner postgres, UTF8', system: true },
      { name: 'shop', size: 7471619, extra: 'owner app, UTF8', system: false },
    ])
  })

  it('describes roles by their flags', () => {
    expect(parsePgUsers(fixture('postgres-users.txt')).map((u) => [u.key, u.info, u.system])).toEqual([
      ['app', 'login, create db', false],
      ['postgres', 'superuser, login, create db, create role', true],
      ['reporting', 'no login', false],
    ])
  })

  it('lays out the privileges per database', () => {
    const text = formatPgGrants({ name: 'app', info: 'login' }, fixture('postgres-grants.txt') + `${hex('empty')}\t\n`)
    expect(text.split('\n')).toEqual([
      'Database privileges for role "app" (login):',
      '',
      `${'postgres'.padEnd(32)} CONNECT, TEMP`,
      `${'shop'.padEnd(32)} OWNER`,
      `${'empty'.padEnd(32)} -`,
    ])
  })
})

describe.skipIf(realCoreUnavailable() || postgresUnavailable())(
  'against a real PostgreSQL through the test server',
  () => {
    let core
    let server
    let adapter
    const user = (name) => ({ name, key: name, scope: '', info: 'login' })
    const as = (name, password, database, sql) => server.client(['-c', sql], { user: name, password, database })

    beforeAll(async () => {
      await startAll([startRealCore({ sudo: true }), startPostgres()], (started) => ([core, server] = started))
      adapter = postgresAdapter(core.session)
    }, 120000)
    afterAll(async () => Promise.all([core?.stop(), server?.stop()]), 60000)

    it('creates a user and a database it owns, and lists both', async () => {
      await adapter.createUser('app', "s3c'ret")
      await adapter.createDb('shop', 'app')
      expect((await adapter.listDbs()).find((d) => d.name === 'shop')?.extra).toBe('owner app, UTF8')
      expect((await adapter.listUsers()).map((u) => u.name)).toEqual(['app', 'postgres'])
      expect(as('app', "s3c'ret", 'shop', 'SELECT current_user').trim()).toBe('app')
    })

    it("a read grant covers the owner's later tables, and its revoke takes that back", async () => {
      await adapter.createUser('reader', 'r')
      as('app', "s3c'ret", 'shop', 'CREATE TABLE early (v int); INSERT INTO early VALUES (1)')
      await adapter.grant(user('reader'), 'shop', 'read')
      as('app', "s3c'ret", 'shop', 'CREATE TABLE later (v int); INSERT INTO later VALUES (2)')
      expect(as('reader', 'r', 'shop', 'SELECT v FROM early').trim()).toBe('1')
      expect(as('reader', 'r', 'shop', 'SELECT v FROM later').trim()).toBe('2')
      expect(() => as('reader', 'r', 'shop', 'INSERT INTO later VALUES (3)')).toThrow(/permission denied/)
      expect(await adapter.showGrants(user('reader'))).toMatch(/^shop +CONNECT, TEMP$/m)

      await adapter.revoke(user('reader'), 'shop')
      as('app', "s3c'ret", 'shop', 'CREATE TABLE latest (v int)')
      expect(() => as('reader', 'r', 'shop', 'SELECT v FROM early')).toThrow(/permission denied/)
      expect(() => as('reader', 'r', 'shop', 'SELECT v FROM latest')).toThrow(/permission denied/)
      const left = server.client(['-c', "SELECT count(*) FROM pg_default_acl WHERE defaclacl::text LIKE '%reader%'"], {
        database: 'shop',
      })
      expect(left.trim()).toBe('0')
    })

    it('makes a role the owner, changes its password and drops it, handing its objects to postgres', async () => {
      await adapter.grant(user('reader'), 'shop', 'owner')
      expect((await adapter.listDbs()).find((d) => d.name === 'shop')?.extra).toBe('owner reader, UTF8')
      await adapter.setPassword(user('reader'), 'new')
      as('reader', 'new', 'shop', 'CREATE TABLE mine (v int)')
      // Routines that run as their owner, which would be postgres after the drop.
      as(
        'reader',
        'new',
        'shop',
        'CREATE FUNCTION whoami() RETURNS name LANGUAGE sql SECURITY DEFINER AS $$ SELECT current_user $$;' +
          'CREATE PROCEDURE noop() LANGUAGE sql SECURITY DEFINER AS $$ SELECT 1 $$',
      )
      await adapter.dropUser(user('reader'))
      expect(as('app', "s3c'ret", 'shop', 'SELECT whoami()').trim()).toBe('app')
      expect(
        server.client(['-c', "SELECT proname, prosecdef FROM pg_proc WHERE proname IN ('whoami', 'noop') ORDER BY 1"], {
          database: 'shop',
        }),
      ).toBe('noop|f\nwhoami|f\n')
      expect((await adapter.listUsers()).map((u) => u.name)).not.toContain('reader')
      expect(
        server.client(['-c', "SELECT tableowner FROM pg_tables WHERE tablename = 'mine'"], { database: 'shop' }).trim(),
      ).toBe('postgres')
    })

    it('lists, backs up and drops a database and a role whose names hold a line feed, quotes and "/.."', async () => {
      const name = 'tab\there\nline two \'"\\`$x/../../tmp/pwned'
      const role = 'role\nwith "quotes"'
      server.client(['-c', `CREATE DATABASE ${pgIdent(name)}`])
      server.client(['-c', `CREATE ROLE ${pgIdent(role)}`])
      server.client(['-c', "CREATE TABLE kept (v text); INSERT INTO kept VALUES ('whole')"], { database: name })
      const dbs = await adapter.listDbs()
      expect(dbs.filter((d) => d.name.includes('line two')).map((d) => d.name)).toEqual([name])
      expect((await adapter.listUsers()).map((u) => u.name)).toContain(role)

      const { folder, file } = backupTarget(core.session.info.home, 'postgres', name)
      expect(file.startsWith(`${core.session.info.home}/backups/tab_here_line_two_x_tmp_pwned-`)).toBe(true)
      await core.session.run(backupFolderCommand(folder))
      expect(await adapter.backup(name, file)).toMatchObject({ status: 'success' })
      expect(execFileSync('sh', ['-c', `gunzip -c '${file}'`], { encoding: 'utf8' })).toContain('whole')

      await adapter.grant(user(role), name, 'read')
      expect(await adapter.showGrants(user(role))).toContain('tab␉here␊line two')
      await adapter.revoke(user(role), name)
      await adapter.dropUser(user(role))
      await adapter.dropDb(name)
      expect((await adapter.listDbs()).map((d) => d.name)).not.toContain(name)
      expect((await adapter.listUsers()).map((u) => u.name)).not.toContain(role)
    })

    it('asks the server which role the page works as, and refuses to drop it', async () => {
      const own = await adapter.ownAccounts()
      expect(own).toEqual([{ name: 'postgres', scope: '' }])
      const row = (await adapter.listUsers()).find((u) => u.name === 'postgres')
      expect(dropUserPlan('postgres', row, { own }).refuse).toContain('lock this page out')
    })

    // A role that may only log in and create databases names one so that,
    // read with backslash escapes, its name ends early and a statement
    // follows; the administrator then works on it through the page.
    it.each(['off', 'on'])(
      'with standard_conforming_strings %s, a hostile database name runs nothing and a password with "\\" is kept',
      async (mode) => {
        const hostile = "x\\'; CREATE ROLE tvk_pwned SUPERUSER; --"
        const grantee = user(`tvk_grantee_${mode}`)
        const pwned = () => server.client(['-c', "SELECT count(*) FROM pg_roles WHERE rolname = 'tvk_pwned'"]).trim()
        const setMode = (sql) => server.client(['-c', sql, '-c', 'SELECT pg_reload_conf()'])
        setMode(`ALTER SYSTEM SET standard_conforming_strings = ${mode}`)
        try {
          server.client(['-c', "CREATE ROLE tvk_creator LOGIN CREATEDB PASSWORD 'c'"])
          expect(as('tvk_creator', 'c', 'postgres', 'SHOW standard_conforming_strings').trim()).toBe(mode)
          as('tvk_creator', 'c', 'postgres', `CREATE DATABASE ${pgIdent(hostile)}`)

          await adapter.createUser(grantee.name, 'a\\b')
          expect(as(grantee.name, 'a\\b', 'postgres', 'SELECT current_user').trim()).toBe(grantee.name)
          await adapter.setPassword(grantee, 'c\\d\\')
          expect(as(grantee.name, 'c\\d\\', 'postgres', 'SELECT 1').trim()).toBe('1')

          expect((await adapter.listDbs()).map((d) => d.name)).toContain(hostile)
          await adapter.grant(grantee, hostile, 'read')
          expect(await adapter.showGrants(grantee)).toContain(`${hostile.padEnd(32)} CONNECT, TEMP`)
          await adapter.revoke(grantee, hostile)
          await adapter.grant(grantee, hostile, 'owner')
          await adapter.dropUser(grantee)
          await adapter.dropDb(hostile)
          expect(pwned()).toBe('0')
          expect((await adapter.listDbs()).map((d) => d.name)).not.toContain(hostile)
        } finally {
          server.client(['-c', `DROP DATABASE IF EXISTS ${pgIdent(hostile)}`])
          for (const role of ['tvk_creator', 'tvk_pwned', grantee.name]) {
            server.client(['-c', `DROP ROLE IF EXISTS ${role}`])
          }
          setMode('ALTER SYSTEM RESET standard_conforming_strings')
        }
      },
    )

    it('backs up a database whose name holds "=" and restores it; a failing backup leaves no file', async () => {
      const name = 'host=/nowhere dbname=shop'
      server.client(['-c', `CREATE DATABASE "${name}"`])
      server.client(['-c', "CREATE TABLE kept (v text); INSERT INTO kept VALUES ('here')"], { database: name })
      const { folder, file } = backupTarget(core.session.info.home, 'postgres', 'odd')
      await core.session.run(backupFolderCommand(folder))
      expect(await adapter.backup(name, file)).toMatchObject({ title: `Backup ${name}`, status: 'success' })
      expect(execFileSync('stat', ['-c', '%U %a', file], { encoding: 'utf8' }).trim()).toBe(`${core.sshd.user} 600`)
      await adapter.createDb('restored')
      execFileSync('sh', ['-c', `gunzip -c '${file}' | runuser -u postgres -- psql -X -q -d restored`], { cwd: '/tmp' })
      expect(server.client(['-c', 'SELECT v FROM kept'], { database: 'restored' }).trim()).toBe('here')

      const missing = backupTarget(core.session.info.home, 'postgres', 'missing').file
      const record = await adapter.backup('missing', missing)
      expect(record.status).toBe('error')
      expect(record.output).toMatch(/database "missing" does not exist/)
      expect(existsSync(missing)).toBe(false)
      await adapter.dropDb('restored')
      expect((await adapter.listDbs()).map((d) => d.name)).not.toContain('restored')
    })
  },
)
