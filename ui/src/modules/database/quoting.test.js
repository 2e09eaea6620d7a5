import { describe, expect, it } from 'vitest'
import {
  checkHost,
  checkName,
  mongoUri,
  mysqlGrantDb,
  mysqlIdent,
  mysqlOptionFile,
  mysqlString,
  pgDbConninfo,
  pgIdent,
  pgString,
} from './quoting.js'

describe('quoting', () => {
  it.each([
    [mysqlString, "it's a \\ test", "'it''s a \\\\ test'"],
    [pgString, "it's a \\ test", "'it''s a \\ test'"],
    [mysqlIdent, 'we`ird', '`we``ird`'],
    [pgIdent, 'we"ird', '"we""ird"'],
    [mysqlGrantDb, 'my_db%', '`my\\_db\\%`'],
    [mysqlGrantDb, 'a\\b`c', '`a\\\\b``c`'],
    [pgDbConninfo, "a=b 'c' \\d", "dbname='a=b \\'c\\' \\\\d'"],
  ])('%o wraps %j whole', (quote, value, quoted) => {
    expect(quote(value)).toBe(quoted)
  })

  it('writes an option file whose values cannot add a line', () => {
    expect(mysqlOptionFile({ user: 'root', password: 'a"b\\c' })).toBe('[client]\nuser="root"\npassword="a\\"b\\\\c"\n')
    expect(() => mysqlOptionFile({ user: 'root\nsocket=/x', password: 'p' })).toThrow('line break')
  })

  it('percent-encodes a MongoDB login, so ":" and "@" in it still connect', () => {
    expect(mongoUri({ credentials: { user: 'ad@m', password: 'p:w@/x' }, port: 27018 })).toBe(
      'mongodb://ad%40m:p%3Aw%40%2Fx@127.0.0.1:27018/admin?authSource=admin&directConnection=true',
    )
    expect(mongoUri({ credentials: null, database: 'shop' })).toBe(
      'mongodb://127.0.0.1:27017/shop?directConnection=true',
    )
  })
})

describe('name rules', () => {
  it.each(['my-app_1', '_x', '1abc', 'a$b', 'a'.repeat(63)])('%s is a name', (name) => {
    expect(checkName(name, 'Database name')).toBe(name)
  })

  it.each(['1st db', '', '-x', '$x', 'a'.repeat(64), 'a;b', 'é'])('%j is not', (name) => {
    expect(() => checkName(name, 'Database name')).toThrow(
      'Database name may only contain letters, digits, "_", "-" and "$" (max 63 chars).',
    )
  })

  it.each(['localhost', '%', '10.0.0.%', '::1', '192.168.1.0/255.255.255.0', 'db_host-1.example'])(
    '%s is a host',
    (h) => {
      expect(checkHost(h)).toBe(h)
    },
  )

  it.each(['10.0.0. 1', '', "a'b", 'h'.repeat(256)])('%j is not', (h) => {
    expect(() => checkHost(h)).toThrow('Invalid host. Use e.g. localhost, %, 10.0.0.% or an IP address.')
  })
})
