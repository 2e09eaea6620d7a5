// MySQL and MariaDB: statements for each operation, the client command that
// runs them, and the readers of its output. Statements and logins go to the
// server in private temporary files, never on a command line.
import { sh, unquoted } from '../../shell.js'
import {
  MYSQL_SESSION_MODE,
  checkHost,
  checkName,
  mysqlGrantDb,
  mysqlGrantPattern,
  mysqlIdent,
  mysqlOptionFile,
  mysqlString,
} from './quoting.js'
import { backupTitle, dumpJob, pipeKeepStatus, tabRows } from './commands.js'

const SYSTEM_DBS = ['mysql', 'information_schema', 'performance_schema', 'sys']
const SYSTEM_USERS = ['mysql.sys', 'mysql.session', 'mysql.infoschema', 'mariadb.sys', 'debian-sys-maint']

export const MYSQL_GRANT_LEVELS = [
  { value: 'all', label: 'All privileges' },
  { value: 'readwrite', label: 'Read & write (no DDL)' },
  { value: 'read', label: 'Read only' },
]

const PRIVILEGES = {
  read: 'SELECT, SHOW VIEW',
  readwrite: 'SELECT, INSERT, UPDATE, DELETE, SHOW VIEW, EXECUTE',
  all: 'ALL PRIVILEGES',
}

const clientWord = (mariadb) => unquoted.keyword(mariadb ? 'mariadb' : 'mysql', ['mariadb', 'mysql'])
const optionArg = (optionFile) => (optionFile ? sh`--defaults-extra-file=${optionFile}` : sh``)

export const mysqlQueryCommand = ({ mariadb, statementsFile, optionFile = null }) =>
  sh`"$(command -v ${clientWord(mariadb)} || command -v mysql)" ${optionArg(optionFile)} -N -B --default-character-set=utf8mb4 < ${statementsFile}`

// The database goes after "--": a name such as --result-file=… is never an option.
export const mysqlDumpCommand = ({ database, optionFile = null }) =>
  sh`"$(command -v mariadb-dump || command -v mysqldump)" ${optionArg(optionFile)} --single-transaction --routines --triggers --events -- ${database}`

export const mysqlBackupJob = ({ database, output, optionFile = null, owner = null }) =>
  dumpJob(pipeKeepStatus(mysqlDumpCommand({ database, optionFile }), sh`gzip > ${output}`), output, owner)

const account = (user) => `${mysqlString(user.name)}@${mysqlString(user.scope)}`
const grantTarget = (database) => (database === '*' ? '*.*' : `${mysqlGrantDb(database)}.*`)

// The statements of each operation, checked before anything runs.
export const mysqlStatements = {
  listDbs: () =>
    'SELECT s.schema_name, COALESCE(SUM(t.data_length + t.index_length), 0), COUNT(t.table_name), s.default_character_set_name FROM information_schema.schemata s LEFT JOIN information_schema.tables t ON t.table_schema = s.schema_name GROUP BY s.schema_name, s.default_character_set_name ORDER BY s.schema_name;',
  listUsers: () => 'SELECT user, host, plugin FROM mysql.user ORDER BY user, host;',
  createDb: (name) =>
    `CREATE DATABASE ${mysqlIdent(checkName(name, 'Database name'))} CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci;`,
  dropDb: (name) => `DROP DATABASE ${mysqlIdent(name)};`,
  createUser: (name, password, host) =>
    `CREATE USER ${mysqlString(checkName(name, 'User name'))}@${mysqlString(checkHost(host))} IDENTIFIED BY ${mysqlString(password)};`,
  dropUser: (user) => `DROP USER ${account(user)};`,
  setPassword: (user, password) =>
    `ALTER USER ${account(user)} IDENTIFIED BY ${mysqlString(password)};\nFLUSH PRIVILEGES;`,
  grant: (user, database, level) => {
    const privileges = PRIVILEGES[level]
    if (!privileges) throw new Error(`Unknown privilege level ${level}`)
    return `GRANT ${privileges} ON ${grantTarget(database)} TO ${account(user)};\nFLUSH PRIVILEGES;`
  },
  revoke: (user, database) =>
    `REVOKE ALL PRIVILEGES ON ${grantTarget(database)} FROM ${account(user)};\nFLUSH PRIVILEGES;`,
  // The database grants that name this database, as the server keeps them:
  // the page's own grant is escaped (my\_db), one made elsewhere often not
  // (my_db), and a revoke must name the grant exactly as it is kept.
  grantedAs: (user, database) =>
    `SELECT Db FROM mysql.db WHERE User = ${mysqlString(user.name)} AND Host = ${mysqlString(user.scope)} AND Db IN (${mysqlString(mysqlGrantPattern(database))}, ${mysqlString(database)});`,
  revokeAs: (user, patterns) =>
    [
      ...patterns.map((pattern) => `REVOKE ALL PRIVILEGES ON ${mysqlIdent(pattern)}.* FROM ${account(user)};`),
      'FLUSH PRIVILEGES;',
    ].join('\n'),
  showGrants: (user) => `SHOW GRANTS FOR ${account(user)};`,
  currentUser: () => 'SELECT CURRENT_USER();',
  // The stored objects that run as the account: once it is gone, using
  // them fails for everyone. The server keeps a definer as user@host.
  definedObjects: (user) => {
    const definer = `${mysqlString(`${user.name}@${user.scope}`)} COLLATE utf8mb4_bin`
    return [
      `SELECT 'view', TABLE_SCHEMA, TABLE_NAME FROM information_schema.VIEWS WHERE DEFINER = ${definer}`,
      `UNION ALL SELECT 'routine', ROUTINE_SCHEMA, ROUTINE_NAME FROM information_schema.ROUTINES WHERE DEFINER = ${definer}`,
      `UNION ALL SELECT 'trigger', TRIGGER_SCHEMA, TRIGGER_NAME FROM information_schema.TRIGGERS WHERE DEFINER = ${definer}`,
      `UNION ALL SELECT 'event', EVENT_SCHEMA, EVENT_NAME FROM information_schema.EVENTS WHERE DEFINER = ${definer}`,
      'ORDER BY 1, 2, 3;',
    ].join('\n')
  },
}

// Batch output escapes backslash, tab, line feed and NUL inside a value.
const BATCH_ESCAPES = { '\\': '\\', t: '\t', n: '\n', 0: '\0' }
const mysqlRows = (output) =>
  tabRows(output).map((row) => row.map((value) => value.replace(/\\([\\tn0])/g, (_, c) => BATCH_ESCAPES[c])))

export function parseMysqlDbs(output) {
  return mysqlRows(output).map(([name, size, tables = '0', charset = '']) => ({
    name,
    size: Number(size) || 0,
    extra: `${tables} tables, ${charset}`,
    system: SYSTEM_DBS.includes(name),
  }))
}

export function parseMysqlUsers(output) {
  return mysqlRows(output).map(([name, host = '', plugin = '']) => ({
    key: `${name}@${host}`,
    name,
    scope: host,
    info: plugin,
    system: SYSTEM_USERS.includes(name) || (name === 'root' && host === 'localhost'),
  }))
}

// A grant line carries the account's password hash; it is not shown.
const PASSWORD_CLAUSE = / IDENTIFIED BY PASSWORD '(?:[^'\\]|\\.|'')*'| USING (?:PASSWORD\()?'(?:[^'\\]|\\.|'')*'\)?/g

// CURRENT_USER() reads user@host; a user name may hold "@", a host not.
export function parseMysqlAccount(output) {
  const [text = ''] = mysqlRows(output)[0] ?? []
  const at = text.lastIndexOf('@')
  if (at < 0) throw new Error(`Unexpected answer to CURRENT_USER(): ${text.slice(0, 80)}`)
  return { name: text.slice(0, at), scope: text.slice(at + 1) }
}

export const parseMysqlDefined = (output) =>
  mysqlRows(output).map(([kind, schema, name]) => ({ kind, name: `${schema}.${name}` }))

export const parseMysqlGrants = (output) =>
  mysqlRows(output)
    .map(([line]) => `${line.replace(PASSWORD_CLAUSE, '')};`)
    .join('\n')

// credentials(): the administrator login held by the page, or nothing.
export function mysqlAdapter(session, credentials = () => null, mariadb = false) {
  const query = async (statements) => {
    const login = credentials()
    const script = `${MYSQL_SESSION_MODE}\n${statements}`
    const contents = login ? [script, mysqlOptionFile(login)] : [script]
    const output = await session.withTempFiles(contents, ([statementsFile, optionFile]) => {
      const command = mysqlQueryCommand({ mariadb, statementsFile, optionFile })
      return login ? session.run(command) : session.sudo(command)
    })
    return output
  }
  const change = async (statements) => {
    await query(statements)
  }
  const client = mariadb ? 'mariadb' : 'mysql'
  return {
    id: 'mysql',
    scopeLabel: 'Host',
    defaultScope: 'localhost',
    grantLevels: MYSQL_GRANT_LEVELS,
    listDbs: async () => parseMysqlDbs(await query(mysqlStatements.listDbs())),
    listUsers: async () => parseMysqlUsers(await query(mysqlStatements.listUsers())),
    createDb: (name) => change(mysqlStatements.createDb(name)),
    dropDb: (name) => change(mysqlStatements.dropDb(name)),
    createUser: (name, password, host) => change(mysqlStatements.createUser(name, password, host)),
    dropUser: (user) => change(mysqlStatements.dropUser(user)),
    setPassword: (user, password) => change(mysqlStatements.setPassword(user, password)),
    grant: (user, database, level) => change(mysqlStatements.grant(user, database, level)),
    revoke: async (user, database) => {
      if (database === '*') return change(mysqlStatements.revoke(user, database))
      const kept = mysqlRows(await query(mysqlStatements.grantedAs(user, database))).map(([pattern]) => pattern)
      // Without a grant kept under either form, the server's own refusal says so.
      return change(kept.length ? mysqlStatements.revokeAs(user, kept) : mysqlStatements.revoke(user, database))
    },
    showGrants: async (user) => parseMysqlGrants(await query(mysqlStatements.showGrants(user))),
    ownAccounts: async () => [parseMysqlAccount(await query(mysqlStatements.currentUser()))],
    definedObjects: async (user) => parseMysqlDefined(await query(mysqlStatements.definedObjects(user))),
    backup: (database, output) => {
      const login = credentials()
      const title = backupTitle(database)
      if (!login) {
        return session.job(title, mysqlBackupJob({ database, output, owner: session.profile.username }), { sudo: true })
      }
      return session.withTempFiles([mysqlOptionFile(login)], ([optionFile]) =>
        session.job(title, mysqlBackupJob({ database, output, optionFile })),
      )
    },
    consoleCmd: () => {
      const login = credentials()
      if (login) return String(sh`${unquoted.keyword(client, ['mariadb', 'mysql'])} -u ${login.user} -p`)
      return session.isRoot ? client : `sudo ${client}`
    },
  }
}

export const scriptSamples = () => [
  ...[true, false].map((mariadb) => mysqlQueryCommand({ mariadb, statementsFile: '/home/u/.cache/x/q 1' })),
  mysqlQueryCommand({ mariadb: false, statementsFile: '/tmp/q', optionFile: "/tmp/it's" }),
  mysqlBackupJob({ database: '--result-file=/x', output: '/home/u/backups/a b.sql.gz', owner: 'u' }),
  mysqlBackupJob({ database: 'shop', output: '/home/u/backups/shop.sql.gz', optionFile: '/tmp/o' }),
]
