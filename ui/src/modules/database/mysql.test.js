import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { execFileSync } from 'node:child_process'
import { existsSync } from 'node:fs'
import { readFixture } from '../../testing/fixtures.js'
import { realCoreUnavailable, startRealCore } from '../../testing/realCore.js'
import {
  mysqlAdapter,
  mysqlBackupJob,
  mysqlQueryCommand,
  mysqlStatements,
  parseMysqlDbs,
  parseMysqlGrants,
  parseMysqlUsers,
} from './mysql.js'
import { backupFolderCommand, backupTarget, dropUserPlan } from './databasePage.js'
import { mysqlIdent, mysqlString } from './quoting.js'
import { mariadbUnavailable, startMariadb, startAll } from './testServers.js'

const fixture = (name) => readFixture(import.meta.url, name)
const app = { name: 'app', scope: 'localhost' }

describe('statements', () => {
  it.each([
    ['createDb', ['shop'], 'CREATE DATABASE `shop` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci;'],
    ['dropDb', ['we`ird'], 'DROP DATABASE `we``ird`;'],
    ['createUser', ['app', "it's\\", '10.0.0.%'], "CREATE USER 'app'@'10.0.0.%' IDENTIFIED BY 'it''s\\\\';"],
    ['dropUser', [app], "DROP USER 'app'@'localhost';"],
    ['setPassword', [app, 'p'], "ALTER USER 'app'@'localhost' IDENTIFIED BY 'p';\nFLUSH PRIVILEGES;"],
    ['grant', [app, '*', 'all'], "GRANT ALL PRIVILEGES ON *.* TO 'app'@'localhost';\nFLUSH PRIVILEGES;"],
    [
      'grant',
      [app, 'my_db', 'read'],
      "GRANT SELECT, SHOW VIEW ON `my\\_db`.* TO 'app'@'localhost';\nFLUSH PRIVILEGES;",
    ],
    [
      'grant',
      [app, 'shop', 'readwrite'],
      "GRANT SELECT, INSERT, UPDATE, DELETE, SHOW VIEW, EXECUTE ON `shop`.* TO 'app'@'localhost';\nFLUSH PRIVILEGES;",
    ],
    ['revoke', [app, '50%_off'], "REVOKE ALL PRIVILEGES ON `50\\%\\_off`.* FROM 'app'@'localhost';\nFLUSH PRIVILEGES;"],
    ['showGrants', [{ name: "o'k", scope: '%' }], "SHOW GRANTS FOR 'o''k'@'%';"],
  ])('%s %j', (operation, args, statement) => {
    expect(mysqlStatements[operation](...args)).toBe(statement)
  })

  it.each([
    ['createDb', ['1st db'], 'Database name may only contain'],
    ['createUser', ['a b', 'p', 'localhost'], 'User name may only contain'],
    ['createUser', ['app', 'p', 'local host'], 'Invalid host.'],
    ['grant', [app, 'shop', 'owner'], 'Unknown privilege level'],
  ])('%s %j is refused', (operation, args, message) => {
    expect(() => mysqlStatements[operation](...args)).toThrow(message)
  })
})

describe('commands', () => {
  it('runs the statements from a file, with the option file only when logged in', () => {
    expect(String(mysqlQueryCommand({ mariadb: true, statementsFile: '/p/q' }))).toBe(
      `"$(command -v mariadb || command -v mysql)"  -N -B --default-character-set=utf8mb4 < '/p/q'`,
    )
    expect(String(mysqlQueryCommand({ mariadb: false, statementsFile: '/p/q', optionFile: '/p/o' }))).toBe(
      `"$(command -v mysql || command -v mysql)" --defaults-extra-file='/p/o' -N -B --default-character-set=utf8mb4 < '/p/q'`,
    )
  })

  it('passes the database to the dump after "--", and removes a failed dump', () => {
    const job = String(mysqlBackupJob({ database: '--result-file=/x', output: '/b/o.sql.gz', owner: 'u' }))
    expect(job).toContain("--events -- '--result-file=/x'; echo $?")
    expect(job).toContain(" && chown -- 'u' '/b/o.sql.gz'; r=$?; [ $r -eq 0 ] || rm -f -- '/b/o.sql.gz'; exit $r")
  })
})

describe('reading the output', () => {
  it('reads databases with size and tables, system ones marked', () => {
    const dbs = parseMysqlDbs(fixture('mariadb-dbs.txt'))
    expect(dbs.find((d) => d.name === 'shop')).toEqual({
      name: 'shop',
      size: 16384,
      extra: '1 tables, latin1',
      system: false,
    })
    expect(dbs.filter((d) => d.system).map((d) => d.name)).toEqual([
      'information_schema',
      'mysql',
      'performance_schema',
      'sys',
    ])
  })

  it('reads users by user and host, root at localhost and mariadb.sys as system', () => {
    const users = parseMysqlUsers(fixture('mariadb-users.txt'))
    expect(users.find((u) => u.name === 'web')).toEqual({
      key: 'web@%',
      name: 'web',
      scope: '%',
      info: 'mysql_native_password',
      system: false,
    })
    expect(users.filter((u) => u.system).map((u) => u.key)).toEqual(['mariadb.sys@localhost', 'root@localhost'])
  })

  it('shows grants without the password hash MariaDB prints', () => {
    expect(parseMysqlGrants(fixture('mariadb-grants.txt'))).toBe(
      'GRANT USAGE ON *.* TO `app`@`localhost`;\nGRANT SELECT ON `shop`.* TO `app`@`localhost`;',
    )
    expect(parseMysqlGrants("GRANT USAGE ON *.* TO `e`@`%` IDENTIFIED VIA ed25519 USING 'AbC/x'\n")).toBe(
      'GRANT USAGE ON *.* TO `e`@`%` IDENTIFIED VIA ed25519;',
    )
  })
})

describe.skipIf(realCoreUnavailable() || mariadbUnavailable())('against a real MariaDB through the test server', () => {
  let core
  let server
  let login = null
  let adapter
  const password = `pa'ss\\wo"rd`
  const asUser = (user, pass, sql) =>
    execFileSync('mariadb', ['--no-defaults', `--socket=${server.socket}`, '-u', user, '-N', '-B', '-e', sql], {
      encoding: 'utf8',
      env: { ...process.env, MYSQL_PWD: pass },
      stdio: ['ignore', 'pipe', 'pipe'],
    })

  beforeAll(async () => {
    await startAll([startRealCore({ sudo: true }), startMariadb()], (started) => ([core, server] = started))
    adapter = mysqlAdapter(core.session, () => login, true)
  }, 120000)
  afterAll(async () => Promise.all([core?.stop(), server?.stop()]), 60000)

  it('creates and lists a database and a user, whose password is stored exactly', async () => {
    await adapter.createDb('my_db')
    await adapter.createUser('app', password, 'localhost')
    expect((await adapter.listDbs()).map((d) => d.name)).toContain('my_db')
    expect((await adapter.listUsers()).map((u) => u.key)).toContain('app@localhost')
    expect(asUser('app', password, 'SELECT CURRENT_USER()').trim()).toBe('app@localhost')
  })

  it('grants a database to that name alone, and revokes it again', async () => {
    server.client([], 'CREATE DATABASE myxdb; CREATE TABLE my_db.t (id INT); CREATE TABLE myxdb.t (id INT);')
    await adapter.grant(app, 'my_db', 'read')
    expect(asUser('app', password, 'SELECT COUNT(*) FROM my_db.t').trim()).toBe('0')
    expect(() => asUser('app', password, 'SELECT COUNT(*) FROM myxdb.t')).toThrow(/denied/)
    const grants = await adapter.showGrants(app)
    expect(grants).toContain('GRANT SELECT, SHOW VIEW ON `my\\_db`.* TO `app`@`localhost`;')
    expect(grants).not.toContain('PASSWORD')
    await adapter.revoke(app, 'my_db')
    expect(() => asUser('app', password, 'SELECT COUNT(*) FROM my_db.t')).toThrow(/denied/)
  })

  it('changes a password, then drops the user and the database', async () => {
    await adapter.setPassword(app, 'new"pass')
    expect(asUser('app', 'new"pass', 'SELECT 1').trim()).toBe('1')
    await adapter.dropUser(app)
    await adapter.dropDb('myxdb')
    expect((await adapter.listUsers()).map((u) => u.key)).not.toContain('app@localhost')
    expect((await adapter.listDbs()).map((d) => d.name)).not.toContain('myxdb')
  })

  it('works as an administrator login without sudo, the password reaching the client through the option file', async () => {
    server.client(
      [],
      `CREATE USER 'boss'@'localhost' IDENTIFIED BY 'a"b\\\\c'; GRANT ALL ON *.* TO 'boss'@'localhost';`,
    )
    login = { user: 'boss', password: 'a"b\\c' }
    try {
      expect((await adapter.listDbs()).map((d) => d.name)).toContain('my_db')
      login.password = 'wrong'
      await expect(adapter.listDbs()).rejects.toThrow(/Access denied/)
    } finally {
      login = null
    }
  })

  it('backs up a database whose name reads like an option into the file given, and restores it', async () => {
    const name = '--result-file=/tmp/tolvanrik-not-here'
    server.client(
      [],
      'CREATE DATABASE `' +
        name +
        '`; CREATE TABLE `' +
        name +
        '`.items (v TEXT); INSERT INTO `' +
        name +
        "`.items VALUES ('kept');",
    )
    const { folder, file } = backupTarget(core.session.info.home, 'mysql', 'odd')
    await core.session.run(backupFolderCommand(folder))
    const record = await adapter.backup(name, file)
    expect(record).toMatchObject({ title: `Backup ${name}`, status: 'success' })
    expect(existsSync('/tmp/tolvanrik-not-here')).toBe(false)
    expect(execFileSync('stat', ['-c', '%U %a', file], { encoding: 'utf8' }).trim()).toBe(`${core.sshd.user} 600`)
    server.client([], 'CREATE DATABASE restored;')
    execFileSync('sh', ['-c', `gunzip -c '${file}' | mariadb --no-defaults --socket=${server.socket} restored`])
    expect(server.client(['-e', 'SELECT v FROM restored.items']).trim()).toBe('kept')
  })

  it('reads, grants, revokes, backs up and drops a database with a hostile name', async () => {
    const name = 'we\'ird"\\`$(x)\n/../../tmp/pwned'
    server.client(
      [],
      `CREATE DATABASE ${mysqlIdent(name)}; CREATE TABLE ${mysqlIdent(name)}.t (v TEXT); INSERT INTO ${mysqlIdent(name)}.t VALUES ('kept');`,
    )
    expect((await adapter.listDbs()).map((d) => d.name)).toContain(name)
    server.client([], "CREATE USER 'odd'@'localhost' IDENTIFIED BY 'o';")
    const odd = { name: 'odd', scope: 'localhost' }
    await adapter.grant(odd, name, 'read')
    expect(asUser('odd', 'o', `SELECT v FROM ${mysqlIdent(name)}.t`).trim()).toBe('kept')
    await adapter.revoke(odd, name)
    expect(() => asUser('odd', 'o', `SELECT v FROM ${mysqlIdent(name)}.t`)).toThrow(/denied/)

    const { folder, file } = backupTarget(core.session.info.home, 'mysql', name)
    expect(file.startsWith(`${core.session.info.home}/backups/we_ird_x_tmp_pwned-`)).toBe(true)
    await core.session.run(backupFolderCommand(folder))
    expect(await adapter.backup(name, file)).toMatchObject({ status: 'success' })
    expect(execFileSync('sh', ['-c', `gunzip -c '${file}'`], { encoding: 'utf8' })).toContain("'kept'")
    await adapter.dropDb(name)
    expect((await adapter.listDbs()).map((d) => d.name)).not.toContain(name)
    await adapter.dropUser(odd)
  })

  it('revokes a grant made outside the page on a name with "_" as the server keeps it', async () => {
    server.client(
      [],
      "CREATE DATABASE out_db; CREATE TABLE out_db.t (v INT); CREATE USER 'outside'@'localhost' IDENTIFIED BY 'o'; GRANT SELECT ON out_db.* TO 'outside'@'localhost';",
    )
    const outside = { name: 'outside', scope: 'localhost' }
    expect(asUser('outside', 'o', 'SELECT COUNT(*) FROM out_db.t').trim()).toBe('0')
    await adapter.revoke(outside, 'out_db')
    expect(() => asUser('outside', 'o', 'SELECT COUNT(*) FROM out_db.t')).toThrow(/denied/)
    expect(await adapter.showGrants(outside)).not.toContain('out_db')
    // Nothing left to revoke: the server says so.
    await expect(adapter.revoke(outside, 'out_db')).rejects.toThrow(/no such grant/i)
    await adapter.dropUser(outside)
    await adapter.dropDb('out_db')
  })

  it('stores the typed password exactly under NO_BACKSLASH_ESCAPES too', async () => {
    const before = server.client(['-e', 'SELECT @@GLOBAL.sql_mode']).trim()
    server.client([], "SET GLOBAL sql_mode = CONCAT(@@GLOBAL.sql_mode, ',NO_BACKSLASH_ESCAPES');")
    try {
      const typed = "a\\b'c\\\\"
      await adapter.createUser('nbe', typed, 'localhost')
      expect(asUser('nbe', typed, 'SELECT CURRENT_USER()').trim()).toBe('nbe@localhost')
      const changed = 'new\\pass'
      await adapter.setPassword({ name: 'nbe', scope: 'localhost' }, changed)
      expect(asUser('nbe', changed, 'SELECT 1').trim()).toBe('1')
      await adapter.dropUser({ name: 'nbe', scope: 'localhost' })
    } finally {
      server.client([], `SET GLOBAL sql_mode = ${mysqlString(before)};`)
    }
  })

  it('asks the server which account the page is logged in as, an admin login at "%" included', async () => {
    expect(await adapter.ownAccounts()).toEqual([{ name: 'root', scope: 'localhost' }])
    server.client([], "CREATE USER 'any@one'@'%' IDENTIFIED BY 'p'; GRANT ALL ON *.* TO 'any@one'@'%';")
    login = { user: 'any@one', password: 'p' }
    try {
      expect(await adapter.ownAccounts()).toEqual([{ name: 'any@one', scope: '%' }])
      const row = (await adapter.listUsers()).find((u) => u.key === 'any@one@%')
      const plan = dropUserPlan('mysql', row, { own: await adapter.ownAccounts(), login })
      expect(plan.refuse).toContain('the admin login this page uses')
    } finally {
      login = null
      server.client([], "DROP USER 'any@one'@'%';")
    }
  })

  it('finds the views, routines, triggers and events a user is the definer of, that fail once it is gone', async () => {
    const definer = { name: 'definer', scope: 'localhost' }
    server.client(
      [],
      `CREATE DATABASE defs; CREATE TABLE defs.t (v INT);
         CREATE USER 'definer'@'localhost'; GRANT ALL ON defs.* TO 'definer'@'localhost';
         CREATE DEFINER='definer'@'localhost' VIEW defs.v AS SELECT v FROM defs.t;
         CREATE DEFINER='definer'@'localhost' PROCEDURE defs.p() SELECT 1;
         CREATE DEFINER='definer'@'localhost' FUNCTION defs.f() RETURNS INT RETURN 1;
         CREATE DEFINER='definer'@'localhost' TRIGGER defs.tr BEFORE INSERT ON defs.t FOR EACH ROW SET NEW.v = NEW.v;
         CREATE DEFINER='definer'@'localhost' EVENT defs.e ON SCHEDULE EVERY 1 DAY DISABLE DO SELECT 1;
         CREATE DEFINER='definer'@'%' VIEW defs.other_host AS SELECT 1;
         CREATE DEFINER='Definer'@'localhost' VIEW defs.other_case AS SELECT 1;`,
    )
    try {
      expect(await adapter.definedObjects(definer)).toEqual([
        { kind: 'event', name: 'defs.e' },
        { kind: 'routine', name: 'defs.f' },
        { kind: 'routine', name: 'defs.p' },
        { kind: 'trigger', name: 'defs.tr' },
        { kind: 'view', name: 'defs.v' },
      ])
      expect(await adapter.definedObjects(app)).toEqual([])
      await adapter.dropUser(definer)
      expect(() => server.client(['-e', 'SELECT * FROM defs.v'])).toThrow(/1449/)
    } finally {
      server.client([], "DROP DATABASE defs; DROP USER IF EXISTS 'definer'@'localhost';")
    }
  })

  it('a failing backup fails its job and leaves no file', async () => {
    const { file } = backupTarget(core.session.info.home, 'mysql', 'missing')
    const record = await adapter.backup('missing', file)
    expect(record.status).toBe('error')
    expect(record.output).toMatch(/Unknown database/)
    expect(existsSync(file)).toBe(false)
  })
})
