// MongoDB through its shell: a script for each operation, run with the
// connection URI inside the script file, and the reader of its answer.
import { sh } from '../../shell.js'
import { lines } from '../../parsing.js'
import { checkName, mongoUri } from './quoting.js'
import { backupTitle, dumpJob } from './commands.js'

export const MONGO_GRANT_LEVELS = [
  { value: 'owner', label: 'dbOwner' },
  { value: 'readwrite', label: 'readWrite' },
  { value: 'read', label: 'read' },
  { value: 'all', label: 'root (all databases)' },
]

const SYSTEM_DBS = ['admin', 'config', 'local']
// The revoke's name for the grant of all databases (level all, root on admin).
export const ALL_DATABASES = '*'
const ROLES = { owner: 'dbOwner', readwrite: 'readWrite', read: 'read' }
const MARK = '__JSON__'

const json = (value) => JSON.stringify(value)
const handle = (name) => `db.getSiblingDB(${json(name)})`

export const mongoScript = (uri, body) =>
  `db = connect(${json(uri)});\nconst result = (() => { ${body} })();\nprint("${MARK}" + JSON.stringify(result ?? null));\n`

export const mongoEvalCommand = (file) =>
  sh`sh_=$(command -v mongosh || command -v mongo); if [ -z "$sh_" ]; then echo "mongosh is not installed" >&2; exit 1; fi; "$sh_" --quiet --nodb ${file}`

// The answer is on the first line that starts with the mark; the shell may
// print warnings before it.
export function parseMongoAnswer(output) {
  const line = lines(output).find((l) => l.startsWith(MARK))
  if (line === undefined) throw new Error(String(output).trim() || 'No output from mongosh')
  return JSON.parse(line.slice(MARK.length))
}

export const mongoBodies = {
  listDbs: () =>
    'return db.adminCommand({ listDatabases: 1 }).databases.map(d => ({ name: d.name, sizeOnDisk: Number(d.sizeOnDisk), empty: !!d.empty }));',
  listUsers: () =>
    'return db.getSiblingDB("admin").runCommand({ usersInfo: { forAllDBs: true } }).users.map(u => ({ user: u.user, db: u.db, roles: u.roles }));',
  createDb: (name) => `${handle(checkName(name, 'Database name'))}.createCollection("_init"); return 1;`,
  dropDb: (name) => `return ${handle(name)}.dropDatabase();`,
  createUser: (name, password, authDb) => {
    checkName(name, 'User name')
    const db = checkName(authDb || 'admin', 'Auth database')
    return `${handle(db)}.createUser({ user: ${json(name)}, pwd: ${json(password)}, roles: [] }); return 1;`
  },
  dropUser: (user) => `return ${handle(user.scope)}.dropUser(${json(user.name)});`,
  setPassword: (user, password) =>
    `${handle(user.scope)}.changeUserPassword(${json(user.name)}, ${json(password)}); return 1;`,
  grant: (user, database, level) => {
    const role = level === 'all' ? { role: 'root', db: 'admin' } : { role: ROLES[level], db: database }
    if (!role.role) throw new Error(`Unknown privilege level ${level}`)
    return `${handle(user.scope)}.grantRolesToUser(${json(user.name)}, [${json(role)}]); return 1;`
  },
  // "*" takes back the grant of every database, root on admin; a database
  // name, the roles on that database.
  revoke: (user, database) => {
    const keep = database === ALL_DATABASES ? `r.role === "root" && r.db === "admin"` : `r.db === ${json(database)}`
    return `const h = ${handle(user.scope)}; const u = h.getUser(${json(user.name)}); const roles = ((u && u.roles) || []).filter(r => ${keep}); if (roles.length) h.revokeRolesFromUser(${json(user.name)}, roles); return roles.length;`
  },
  showGrants: (user) => `return ${handle(user.scope)}.getUser(${json(user.name)}, { showPrivileges: false });`,
}

export const parseMongoDbs = (answer) =>
  (answer ?? []).map((d) => ({
    name: d.name,
    size: Number(d.sizeOnDisk) || 0,
    extra: d.empty ? 'empty' : '',
    system: SYSTEM_DBS.includes(d.name),
  }))

export const parseMongoUsers = (answer) =>
  (answer ?? []).map((u) => ({
    key: `${u.db}.${u.user}`,
    name: u.user,
    scope: u.db,
    info: (u.roles ?? []).map((r) => `${r.role}@${r.db}`).join(', '),
    system: false,
  }))

// mongodump reads the URI from a configuration file, so the login stays off
// the command line.
export const mongoDumpConfig = (credentials, port) => `uri: ${json(mongoUri({ credentials, port, database: '' }))}\n`

export const mongoBackupJob = ({ configFile, database, output }) =>
  dumpJob(
    sh`command -v mongodump >/dev/null || { echo "mongodump is not installed (package mongodb-database-tools)" >&2; exit 1; }; umask 077; mongodump --config=${configFile} --db=${database} --archive=${output} --gzip`,
    output,
  )

export function mongoAdapter(session, credentials = () => null, port = 27017) {
  const evaluate = async (body) => {
    const script = mongoScript(mongoUri({ credentials: credentials(), port }), body)
    const out = await session.withTempFiles([script], ([file]) => session.exec(mongoEvalCommand(file)))
    if (out.code !== 0 && !out.stdout.includes(MARK)) {
      throw new Error((out.stderr || out.stdout).trim() || `mongosh failed with code ${out.code}`)
    }
    return parseMongoAnswer(out.stdout)
  }
  const change = async (body) => {
    await evaluate(body)
  }
  return {
    id: 'mongo',
    scopeLabel: 'Auth database',
    defaultScope: 'admin',
    grantLevels: MONGO_GRANT_LEVELS,
    listDbs: async () => parseMongoDbs(await evaluate(mongoBodies.listDbs())),
    listUsers: async () => parseMongoUsers(await evaluate(mongoBodies.listUsers())),
    createDb: (name) => change(mongoBodies.createDb(name)),
    dropDb: (name) => change(mongoBodies.dropDb(name)),
    createUser: (name, password, authDb) => change(mongoBodies.createUser(name, password, authDb)),
    dropUser: (user) => change(mongoBodies.dropUser(user)),
    setPassword: (user, password) => change(mongoBodies.setPassword(user, password)),
    grant: (user, database, level) => change(mongoBodies.grant(user, database, level)),
    revoke: (user, database) => change(mongoBodies.revoke(user, database)),
    showGrants: async (user) => JSON.stringify(await evaluate(mongoBodies.showGrants(user)), null, 2),
    // The page logs in with its admin login against "admin" (see mongoUri),
    // or with no account at all.
    ownAccounts: async () => {
      const login = credentials()
      return login ? [{ name: login.user, scope: 'admin' }] : []
    },
    definedObjects: async () => [],
    backup: (database, output) =>
      session.withTempFiles([mongoDumpConfig(credentials(), port)], ([configFile]) =>
        session.job(backupTitle(database), mongoBackupJob({ configFile, database, output })),
      ),
    consoleCmd: () => {
      const login = credentials()
      return login ? String(sh`mongosh -u ${login.user} -p --authenticationDatabase admin`) : 'mongosh'
    },
  }
}

export const scriptSamples = () => [
  mongoEvalCommand('/home/u/.cache/x/s'),
  mongoBackupJob({ configFile: '/tmp/c', database: 'shop', output: '/home/u/backups/shop.archive.gz' }),
]
