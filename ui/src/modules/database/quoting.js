// Quoting of names and texts inside SQL, and the rules for names the page
// creates. Each quoting function wraps the whole value.

// mysqlString's backslashes are escapes only while the session's SQL mode
// lacks NO_BACKSLASH_ESCAPES (with it they would be stored doubled), so every
// run of statements starts by taking that mode out of its own session.
export const MYSQL_SESSION_MODE =
  "SET SESSION sql_mode = TRIM(BOTH ',' FROM REPLACE(CONCAT(',', @@SESSION.sql_mode, ','), ',NO_BACKSLASH_ESCAPES,', ','));"
// pgString leaves backslashes as they are, which holds only while the
// session's standard_conforming_strings is on. The server, a role or a
// database's owner may switch it off, and a backslash then escapes the quote
// after it; so every run of statements starts by switching it on for its own
// session (psql reads the new mode for every line after that one).
export const PG_SESSION_MODE = 'SET standard_conforming_strings = on;'
export const mysqlString = (value) => "'" + String(value).replaceAll('\\', '\\\\').replaceAll("'", "''") + "'"
export const pgString = (value) => "'" + String(value).replaceAll("'", "''") + "'"
export const mysqlIdent = (value) => '`' + String(value).replaceAll('`', '``') + '`'
export const pgIdent = (value) => '"' + String(value).replaceAll('"', '""') + '"'

// The database part of a GRANT or REVOKE is a pattern: "_" and "%" are
// wildcards there, so a grant on my_db would also cover myxdb. Escaped, the
// name stands for itself alone.
export const mysqlGrantPattern = (value) => String(value).replace(/[\\_%]/g, '\\$&')
export const mysqlGrantDb = (value) => mysqlIdent(mysqlGrantPattern(value))

// A libpq connection string naming only the database: psql and pg_dump read a
// bare name with "=" in it as a connection string of its own.
export const pgDbConninfo = (value) => `dbname='${String(value).replace(/['\\]/g, '\\$&')}'`

// The [client] option file of the MySQL clients: the password in double
// quotes, with backslashes doubled and double quotes escaped. The user goes
// in the same way, so that no typed text can add a line of its own.
function optionValue(value) {
  if (/[\r\n]/.test(value)) throw new Error('A login may not contain a line break.')
  return '"' + String(value).replaceAll('\\', '\\\\').replaceAll('"', '\\"') + '"'
}

export const mysqlOptionFile = ({ user, password }) =>
  `[client]\nuser=${optionValue(user)}\npassword=${optionValue(password)}\n`

const NAME = /^[A-Za-z0-9_][A-Za-z0-9_$-]{0,62}$/
const HOST = /^[A-Za-z0-9.:%/_-]{1,255}$/

export function checkName(value, label = 'Name') {
  if (typeof value !== 'string' || !NAME.test(value)) {
    throw new Error(`${label} may only contain letters, digits, "_", "-" and "$" (max 63 chars).`)
  }
  return value
}

export function checkHost(value) {
  if (typeof value !== 'string' || !HOST.test(value)) {
    throw new Error('Invalid host. Use e.g. localhost, %, 10.0.0.% or an IP address.')
  }
  return value
}

// A MongoDB connection URI for the local server.
export function mongoUri({ credentials, port = 27017, database = 'admin' }) {
  if (credentials) {
    const auth = `${encodeURIComponent(credentials.user)}:${encodeURIComponent(credentials.password)}`
    return `mongodb://${auth}@127.0.0.1:${port}/${database}?authSource=admin&directConnection=true`
  }
  return `mongodb://127.0.0.1:${port}/${database}?directConnection=true`
}
