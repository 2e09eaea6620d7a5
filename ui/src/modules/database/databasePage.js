// What the database page shows and asks besides the adapters' work: the
// adapter for an engine, list errors with their hints, backup file names,
// the quick setup's summary.
import { sh } from '../../shell.js'
import { mysqlAdapter } from './mysql.js'
import { postgresAdapter } from './postgres.js'
import { mongoAdapter } from './mongo.js'

export function adapterFor(session, engine, { credentials, mariadb }) {
  if (engine === 'mysql') return mysqlAdapter(session, () => credentials.mysql, mariadb)
  if (engine === 'postgres') return postgresAdapter(session)
  return mongoAdapter(session, () => credentials.mongo)
}

const MYSQL_HINT =
  'The server\'s root account requires a password. Click "Admin login" and enter MySQL admin credentials.'
const MONGO_HINT = 'This MongoDB server has access control enabled. Click "Admin login" and enter admin credentials.'

export function listErrorText(engine, text) {
  if (engine === 'mysql' && /access denied/i.test(text)) return `${text}\n\n${MYSQL_HINT}`
  if (engine === 'mongo' && /auth|unauthorized|requires authentication/i.test(text)) return `${text}\n\n${MONGO_HINT}`
  return text
}

const pad = (n) => String(n).padStart(2, '0')

export const backupStamp = (date) =>
  `${date.getUTCFullYear()}${pad(date.getUTCMonth() + 1)}${pad(date.getUTCDate())}-` +
  `${pad(date.getUTCHours())}${pad(date.getUTCMinutes())}${pad(date.getUTCSeconds())}`

// { folder, file } of a backup in the login user's ~/backups.
export function backupTarget(home, engine, database, date = new Date()) {
  const folder = `${(home || '/tmp').replace(/\/+$/, '')}/backups`
  const extension = engine === 'mongo' ? 'archive.gz' : 'sql.gz'
  return { folder, file: `${folder}/${database}-${backupStamp(date)}.${extension}` }
}

export const backupFolderCommand = (folder) => sh`mkdir -p ${folder} && chmod 700 ${folder}`

export function connectionUrl(engine, { user, password, database, host, profileHost }) {
  const login = `${user}:${encodeURIComponent(password)}`
  if (engine === 'mysql') return `mysql://${login}@${host === '%' ? profileHost : 'localhost'}:3306/${database}`
  if (engine === 'postgres') return `postgresql://${login}@localhost:5432/${database}`
  return `mongodb://${login}@localhost:27017/${database}?authSource=${database}`
}

export function quickSetupSummary(engine, values) {
  return [
    `Database:  ${values.database}`,
    `User:      ${values.user}${engine === 'mysql' ? `@${values.host}` : ''}`,
    `Password:  ${values.password}`,
    '',
    'Connection URL:',
    connectionUrl(engine, values),
    '',
    'Save the password now. It is not stored anywhere.',
  ].join('\n')
}

// The quick setup as one operation on the adapter.
export async function quickSetup(adapter, engine, { database, user, password, host }) {
  if (engine === 'postgres') {
    await adapter.createUser(user, password, '')
    await adapter.createDb(database, user)
    return
  }
  const scope = engine === 'mysql' ? host : database
  await adapter.createDb(database)
  await adapter.createUser(user, password, scope)
  await adapter.grant({ name: user, scope }, database, engine === 'mysql' ? 'all' : 'owner')
}

export const scriptSamples = () => [backupFolderCommand('/home/u/backups')]
