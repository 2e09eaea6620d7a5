// PostgreSQL through the local postgres account: statements for each
// operation, the psql and pg_dump commands, and the readers of their output.
import { sh } from '../../shell.js'
import { PG_SESSION_MODE, checkName, pgDbConninfo, pgIdent, pgString } from './quoting.js'
import { visibleName } from './names.js'
import { AS_POSTGRES, backupTitle, dumpJob, pipeKeepStatus, tabRows } from './commands.js'

export const PG_GRANT_LEVELS = [
  { value: 'owner', label: 'Owner (full control)' },
  { value: 'all', label: 'All privileges' },
  { value: 'readwrite', label: 'Read & write' },
  { value: 'read', label: 'Read only' },
]

// The root shell opens the private file and hands it to psql. The database
// is always passed as a connection string of its own making, so
// a name with "=" in it is never read as one.
export const psqlCommand = ({ file, database = 'postgres' }) =>
  sh`${AS_POSTGRES}; as_pg psql -X -q -At -v ON_ERROR_STOP=1 -F "$(printf '\\t')" -d ${pgDbConninfo(database)} < ${file}`

export const pgBackupJob = ({ database, output, owner }) =>
  dumpJob(
    pipeKeepStatus(sh`${AS_POSTGRES}; as_pg pg_dump -- ${pgDbConninfo(database)}`, sh`gzip > ${output}`),
    output,
    owner,
  )

// The file that "SHOW config_file;" names, for the page's Config button.
export const pgConfigCommand = (file) => sh`${AS_POSTGRES}; as_pg psql -X -At < ${file}`

// Names are read hex-encoded by the server: a name may hold a tab or a line
// feed, which would split psql's rows and fields.
const hex = (expression) => `encode(convert_to(${expression}::text, 'UTF8'), 'hex')`
const utf8 = new TextDecoder()

export function fromHex(text) {
  const digits = String(text).trim()
  if (!/^(?:[0-9a-f]{2})*$/i.test(digits)) throw new Error(`Unexpected output from psql: ${digits.slice(0, 80)}`)
  const bytes = new Uint8Array(digits.length / 2)
  for (let i = 0; i < bytes.length; i++) bytes[i] = parseInt(digits.slice(2 * i, 2 * i + 2), 16)
  return utf8.decode(bytes)
}

const TABLE_PRIVILEGES = { read: 'SELECT', readwrite: 'SELECT, INSERT, UPDATE, DELETE', all: 'ALL PRIVILEGES' }
const SEQUENCE_PRIVILEGES = { read: 'SELECT', readwrite: 'USAGE, SELECT, UPDATE', all: 'USAGE, SELECT, UPDATE' }

// Default privileges apply to objects made by the role named in FOR ROLE
// (the running role when none is): the database's owner makes most tables,
// so its defaults are set as well.
const defaultsFor = (owner, grantee) => (owner && owner !== 'postgres' && owner !== grantee ? [null, owner] : [null])
const forRole = (role) => (role ? ` FOR ROLE ${pgIdent(role)}` : '')

export const pgStatements = {
  listDbs: () =>
    `SELECT ${hex('datname')}, pg_database_size(oid), ${hex('pg_catalog.pg_get_userbyid(datdba)')}, pg_encoding_to_char(encoding) FROM pg_database WHERE NOT datistemplate ORDER BY datname;`,
  listUsers: () =>
    `SELECT ${hex('rolname')}, rolsuper, rolcanlogin, rolcreatedb, rolcreaterole FROM pg_roles WHERE rolname NOT LIKE 'pg\\_%' ORDER BY rolname;`,
  createDb: (name, owner) => {
    checkName(name, 'Database name')
    if (!owner) return `CREATE DATABASE ${pgIdent(name)};`
    return `CREATE DATABASE ${pgIdent(name)} OWNER ${pgIdent(checkName(owner, 'Owner'))};`
  },
  dropDb: (name) => `DROP DATABASE ${pgIdent(name)};`,
  createUser: (name, password) =>
    `CREATE ROLE ${pgIdent(checkName(name, 'User name'))} WITH LOGIN PASSWORD ${pgString(password)};`,
  connectableDbs: () => `SELECT ${hex('datname')} FROM pg_database WHERE datallowconn ORDER BY datname;`,
  // The role's SECURITY DEFINER routines would run as postgres once handed to
  // it, for anyone allowed to call them: they run as their caller from then on.
  // (The kind is read through to_jsonb: older servers have no prokind.)
  disown: (name) =>
    `SELECT format('ALTER %s %s SECURITY INVOKER', CASE WHEN to_jsonb(p) ->> 'prokind' = 'p' THEN 'PROCEDURE' ELSE 'FUNCTION' END, p.oid::regprocedure)` +
    ` FROM pg_proc p JOIN pg_roles r ON r.oid = p.proowner WHERE r.rolname = ${pgString(name)} AND p.prosecdef\n\\gexec\n` +
    `REASSIGN OWNED BY ${pgIdent(name)} TO postgres;\nDROP OWNED BY ${pgIdent(name)};`,
  dropRole: (name) => `DROP ROLE ${pgIdent(name)};`,
  setPassword: (name, password) => `ALTER ROLE ${pgIdent(name)} WITH PASSWORD ${pgString(password)};`,
  owner: (db) =>
    `SELECT ${hex('pg_catalog.pg_get_userbyid(datdba)')} FROM pg_database WHERE datname = ${pgString(db)};`,
  ownDb: (name, db) => `ALTER DATABASE ${pgIdent(db)} OWNER TO ${pgIdent(name)};`,
  ownSchema: (name) => `ALTER SCHEMA public OWNER TO ${pgIdent(name)};`,
  grantDb: (name, db) => `GRANT CONNECT, TEMPORARY ON DATABASE ${pgIdent(db)} TO ${pgIdent(name)};`,
  // Run in the database itself; `owner` is its owning role.
  grantInDb: (name, db, level, owner) => {
    const t = TABLE_PRIVILEGES[level]
    const s = SEQUENCE_PRIVILEGES[level]
    if (!t) throw new Error(`Unknown privilege level ${level}`)
    const role = pgIdent(name)
    return [
      ...(level === 'all' ? [`GRANT ALL PRIVILEGES ON DATABASE ${pgIdent(db)} TO ${role};`] : []),
      level === 'all' ? `GRANT ALL ON SCHEMA public TO ${role};` : `GRANT USAGE ON SCHEMA public TO ${role};`,
      `GRANT ${t} ON ALL TABLES IN SCHEMA public TO ${role};`,
      `GRANT ${s} ON ALL SEQUENCES IN SCHEMA public TO ${role};`,
      ...defaultsFor(owner, name).flatMap((by) => [
        `ALTER DEFAULT PRIVILEGES${forRole(by)} IN SCHEMA public GRANT ${t} ON TABLES TO ${role};`,
        `ALTER DEFAULT PRIVILEGES${forRole(by)} IN SCHEMA public GRANT ${s} ON SEQUENCES TO ${role};`,
      ]),
    ].join('\n')
  },
  revokeDb: (name, db) => `REVOKE ALL PRIVILEGES ON DATABASE ${pgIdent(db)} FROM ${pgIdent(name)};`,
  // The default privileges a grant added go as well: else every table made
  // later would still be granted.
  revokeInDb: (name, owner) => {
    const role = pgIdent(name)
    return [
      `REVOKE ALL ON ALL TABLES IN SCHEMA public FROM ${role};`,
      `REVOKE ALL ON ALL SEQUENCES IN SCHEMA public FROM ${role};`,
      `REVOKE ALL ON SCHEMA public FROM ${role};`,
      ...defaultsFor(owner, name).flatMap((by) => [
        `ALTER DEFAULT PRIVILEGES${forRole(by)} IN SCHEMA public REVOKE ALL ON TABLES FROM ${role};`,
        `ALTER DEFAULT PRIVILEGES${forRole(by)} IN SCHEMA public REVOKE ALL ON SEQUENCES FROM ${role};`,
      ]),
    ].join('\n')
  },
  sessionRoles: () => `SELECT ${hex('current_user')}, ${hex('session_user')};`,
  showGrants: (name) => {
    const role = pgString(name)
    const has = (privilege) =>
      `CASE WHEN has_database_privilege(${role}, d.datname, '${privilege}') THEN '${privilege}' END`
    return `SELECT ${hex('d.datname')}, CASE WHEN pg_catalog.pg_get_userbyid(d.datdba) = ${role} THEN 'OWNER' ELSE concat_ws(', ', ${has('CONNECT')}, ${has('CREATE')}, ${has('TEMP')}) END FROM pg_database d WHERE NOT d.datistemplate ORDER BY d.datname;`
  },
}

export const parsePgDbs = (output) =>
  tabRows(output).map(([hexName, size, owner = '', encoding = '']) => {
    const name = fromHex(hexName)
    return {
      name,
      size: Number(size) || 0,
      extra: `owner ${visibleName(fromHex(owner))}, ${encoding}`,
      system: name === 'postgres',
    }
  })

export const parsePgUsers = (output) =>
  tabRows(output).map(([hexName, superuser, login, createDb, createRole]) => {
    const name = fromHex(hexName)
    return {
      key: name,
      name,
      scope: '',
      info: [
        superuser === 't' && 'superuser',
        login === 't' ? 'login' : 'no login',
        createDb === 't' && 'create db',
        createRole === 't' && 'create role',
      ]
        .filter(Boolean)
        .join(', '),
      system: name === 'postgres',
    }
  })

export function formatPgGrants(user, output) {
  const rows = tabRows(output).map(
    ([db, privileges = '']) => `${visibleName(fromHex(db)).padEnd(32)} ${privileges || '-'}`,
  )
  return [`Database privileges for role "${visibleName(user.name)}" (${user.info}):`, '', ...rows].join('\n')
}

export function postgresAdapter(session) {
  const query = (statements, database) =>
    session.withTempFiles([`${PG_SESSION_MODE}\n${statements}`], ([file]) =>
      session.sudo(psqlCommand({ file, database })),
    )
  const change = async (statements, database) => {
    await query(statements, database)
  }
  const ownerOf = async (db) => fromHex(tabRows(await query(pgStatements.owner(db)))[0]?.[0] ?? '')
  return {
    id: 'postgres',
    scopeLabel: '',
    defaultScope: '',
    grantLevels: PG_GRANT_LEVELS,
    listDbs: async () => parsePgDbs(await query(pgStatements.listDbs())),
    listUsers: async () => parsePgUsers(await query(pgStatements.listUsers())),
    createDb: (name, owner) => change(pgStatements.createDb(name, owner)),
    dropDb: (name) => change(pgStatements.dropDb(name)),
    createUser: (name, password) => change(pgStatements.createUser(name, password)),
    dropUser: async (user) => {
      for (const [db] of tabRows(await query(pgStatements.connectableDbs()))) {
        await change(pgStatements.disown(user.name), fromHex(db))
      }
      await change(pgStatements.dropRole(user.name))
    },
    setPassword: (user, password) => change(pgStatements.setPassword(user.name, password)),
    grant: async (user, db, level) => {
      if (level === 'owner') {
        await change(pgStatements.ownDb(user.name, db))
        return change(pgStatements.ownSchema(user.name), db)
      }
      pgStatements.grantInDb(user.name, db, level, '') // an unknown level fails before anything runs
      await change(pgStatements.grantDb(user.name, db))
      await change(pgStatements.grantInDb(user.name, db, level, await ownerOf(db)), db)
    },
    revoke: async (user, db) => {
      await change(pgStatements.revokeDb(user.name, db))
      await change(pgStatements.revokeInDb(user.name, await ownerOf(db)), db)
    },
    showGrants: async (user) => formatPgGrants(user, await query(pgStatements.showGrants(user.name))),
    ownAccounts: async () => {
      const names = (tabRows(await query(pgStatements.sessionRoles()))[0] ?? []).map(fromHex)
      return [...new Set(names)].map((name) => ({ name, scope: '' }))
    },
    // A dropped role's objects are handed to postgres first: none is left
    // running as a role that is gone.
    definedObjects: async () => [],
    backup: (database, output) =>
      session.job(backupTitle(database), pgBackupJob({ database, output, owner: session.profile.username }), {
        sudo: true,
      }),
    consoleCmd: () => (session.isRoot ? 'runuser -u postgres -- psql' : 'sudo -u postgres psql'),
  }
}

export const scriptSamples = () => [
  psqlCommand({ file: '/home/u/.cache/x/q' }),
  psqlCommand({ file: '/tmp/q', database: "a=b 'c'" }),
  pgBackupJob({ database: '-x=y', output: '/home/u/backups/x.sql.gz', owner: 'u' }),
  pgConfigCommand('/tmp/q'),
]
