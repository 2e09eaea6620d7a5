// What the database page shows and asks besides the adapters' work: the
// adapter for an engine, list errors with their hints, backup file names,
// the quick setup's summary.
import { sh } from '../../shell.js'
import { visibleName } from './names.js'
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

// A database name may hold "/", "..", a line feed or anything else: the file
// is named after a plain word made from it, so that it can only land in the
// backup folder and never hides as a dot file.
export function backupWord(database) {
  const word = String(database)
    .replace(/[^A-Za-z0-9_-]+/g, '_')
    .replace(/^[_-]+|_+$/g, '')
    .slice(0, 64)
  return word || 'database'
}

// { folder, file } of a backup in the login user's ~/backups.
export function backupTarget(home, engine, database, date = new Date()) {
  const folder = `${(home || '/tmp').replace(/\/+$/, '')}/backups`
  const extension = engine === 'mongo' ? 'archive.gz' : 'sql.gz'
  return { folder, file: `${folder}/${backupWord(database)}-${backupStamp(date)}.${extension}` }
}

const ADMIN_ACCOUNTS = {
  mysql: (user) => user.system || user.name === 'root',
  postgres: (user) => user.name === 'postgres',
  mongo: (user) => /(^|, )(root|userAdminAnyDatabase)@admin(,|$)/.test(user.info ?? ''),
}

const accountText = (account) => `${visibleName(account.name)}${account.scope ? `@${visibleName(account.scope)}` : ''}`
const sameAccount = (a, b) => a.name === b.name && (a.scope ?? '') === (b.scope ?? '')

const DEFINED_KINDS = [
  ['view', 'views'],
  ['routine', 'routines'],
  ['trigger', 'triggers'],
  ['event', 'events'],
]
const SHOWN_NAMES = 5

const listText = (parts) => (parts.length < 2 ? parts.join('') : `${parts.slice(0, -1).join(', ')} and ${parts.at(-1)}`)

// "2 views (shop.a, shop.b) and 1 trigger (shop.t)" of what the account defines.
function definedText(defined) {
  const parts = DEFINED_KINDS.map(([kind, plural]) => {
    const names = defined.filter((o) => o.kind === kind).map((o) => visibleName(o.name))
    if (!names.length) return null
    const more = names.length > SHOWN_NAMES ? ` and ${names.length - SHOWN_NAMES} more` : ''
    return `${names.length} ${names.length === 1 ? kind : plural} (${names.slice(0, SHOWN_NAMES).join(', ')}${more})`
  })
  return listText(parts.filter(Boolean))
}

// What "Drop user" asks before it drops. `own` are the accounts the server
// says the page is logged in as and `defined` the objects the user is the
// definer of (the adapter's ownAccounts and definedObjects); `login` is the
// page's admin login. Answers { refuse } for the page's own account (dropping it would lock the
// page out), else { message } for the confirmation, which says what dropping
// an engine's own account or a definer does.
export function dropUserPlan(engine, user, { own = [], defined = [], login = null } = {}) {
  const named = `"${visibleName(user.name)}"${user.scope ? ` (${visibleName(user.scope)})` : ''}`
  if (own.some((account) => sameAccount(account, user))) {
    const how = login ? 'the admin login this page uses' : 'the account this page reaches the server through'
    return {
      refuse: `${named} is ${how}: dropping it would lock this page out. Drop it from a console as another administrator if you mean to.`,
    }
  }
  const definer = defined.length
    ? `${named} is the definer of ${definedText(defined)}: once the user is gone, using them fails for everyone, root included ("The user specified as a definer does not exist"), until they are made again with another definer.`
    : ''
  if (!ADMIN_ACCOUNTS[engine](user)) {
    return { message: definer ? `${definer} Delete user ${named}?` : `Delete user ${named}?` }
  }
  const keeps = own.length
    ? `This page keeps working through ${accountText(own[0])}${login ? ' (the admin login)' : ''}.`
    : 'This page logs in without an account and keeps working while the server allows that.'
  const sudoLost =
    engine === 'mysql' && login && user.name === 'root' && user.scope === 'localhost'
      ? ' Without root@localhost the page can no longer reach MySQL through sudo: after "Forget login" it has no way in.'
      : ''
  return {
    message: `${named} is one of the server's administrative accounts: whatever logs in as it (services, maintenance tasks, people) is locked out. ${keeps}${sudoLost}${definer ? ` ${definer}` : ''} Delete it?`,
  }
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
