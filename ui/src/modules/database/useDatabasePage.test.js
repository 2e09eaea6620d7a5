import { beforeEach, describe, expect, it } from 'vitest'
import { nextTick } from 'vue'
import { fakeSession } from '../../testing/fakeSession.js'
import { readFixture } from '../../testing/fixtures.js'
import { dialogs, settleDialog } from '../../stores/dialogs.js'
import { toasts } from '../../stores/toasts.js'
import {
  DETECT_COMMAND,
  MYSQL_CANDIDATE_COMMAND,
  NO_MYSQL_CANDIDATE,
  parseDetection,
  serviceStatusCommand,
} from './engines.js'
import { useDatabasePage } from './useDatabasePage.js'

const fixture = (name) => readFixture(import.meta.url, name)
const flush = () => new Promise((resolve) => setTimeout(resolve, 0))
const settled = async () => {
  for (let i = 0; i < 10; i++) await flush()
}
const shownToasts = () => toasts.map((t) => [t.kind, t.text])

// The statements file of a client run: the adapters pass SQL in private files.
function statementsOf(session, command) {
  const at = /\/private\/(\d+)-0/.exec(command)
  return at ? session.files[Number(at[1]) - 1][0] : ''
}
const sql = (session, pattern) => (command) => pattern.test(statementsOf(session, command))

// A Debian 12 server with MariaDB and PostgreSQL, both running.
function server({ users = fixture('mariadb-users.txt') } = {}) {
  const session = fakeSession({ username: 'me' })
  session.openTerminal = () => {}
  const found = parseDetection(fixture('detect-debian12.txt'), { debian: true })
  session.answer(DETECT_COMMAND, fixture('detect-debian12.txt'))
  session.answer(String(serviceStatusCommand(session, found)), '==mysql\nactive|enabled\n==postgres\nactive|enabled\n')
  session.answer(sql(session, /FROM information_schema\.schemata/), fixture('mariadb-dbs.txt'))
  session.answer(sql(session, /FROM mysql\.user/), users)
  session.answer(sql(session, /FROM pg_database WHERE NOT datistemplate ORDER BY datname/), fixture('postgres-dbs.txt'))
  session.answer(sql(session, /FROM pg_roles/), fixture('postgres-users.txt'))
  return session
}

const dialog = () => dialogs.at(-1)
const answer = async (result) => {
  settleDialog(dialog().id, result)
  await settled()
}

beforeEach(() => {
  toasts.splice(0)
  dialogs.splice(0).forEach((d) => d.resolve(null))
})

describe('the database page', () => {
  it('detects the engines and lists the running one; switching engines lists the other', async () => {
    const session = server()
    const db = useDatabasePage(session)
    await settled()
    expect(db.label).toBe('MariaDB')
    expect(db.engineTabs.map((t) => t.dot)).toEqual(['success', 'success', null])
    expect(db.shownDbs.map((d) => d.name)).toEqual(['shop'])
    expect(db.shownUsers.map((u) => u.key)).toEqual(['app@localhost', 'mysql@localhost', 'web@%'])
    db.showSystem = true
    expect(db.shownUsers.map((u) => u.key)).toContain('root@localhost')

    db.engine = 'postgres'
    await settled()
    expect(db.shownDbs.map((d) => d.name)).toEqual(['postgres', 'shop'])
    expect(db.label).toBe('PostgreSQL')
  })

  it("shows a list's access failure with the admin login hint, and the engine's card stays to log in with", async () => {
    const session = server({ users: new Error("ERROR 1698 (28000): Access denied for user 'root'@'localhost'") })
    const db = useDatabasePage(session)
    await settled()
    expect(db.page.error).toMatch(
      /^ERROR 1698.*\n\nThe server's root account requires a password\. Click "Admin login"/,
    )
    expect(db.page.loaded).toBe(true)
    expect(db.state.installed).toBe(true)

    db.engine = 'postgres'
    await nextTick()
    expect(db.page.error).toBe('')
  })

  it('refuses to drop the account the server says the page is logged in as, whatever its host', async () => {
    const session = server()
    session.answer(sql(session, /CURRENT_USER\(\)/), 'web@%\n')
    session.answer(sql(session, /information_schema\.VIEWS/), '')
    const db = useDatabasePage(session)
    await settled()
    const web = db.shownUsers.find((u) => u.key === 'web@%')
    await db.dropUser(web)
    expect(dialogs).toHaveLength(0)
    expect(shownToasts()).toEqual([['warn', expect.stringContaining('"web" (%) is the account this page')]])
    expect(session.files.flat().join('\n')).not.toMatch(/DROP USER/)
  })

  it('names what a user defines in the question, and drops it only when confirmed', async () => {
    const session = server()
    session.answer(sql(session, /CURRENT_USER\(\)/), 'root@localhost\n')
    session.answer(sql(session, /information_schema\.VIEWS/), 'view\tshop\torders_v\ntrigger\tshop\tstamp\n')
    session.answer(sql(session, /^DROP USER/m), '')
    const db = useDatabasePage(session)
    await settled()
    const app = db.shownUsers.find((u) => u.key === 'app@localhost')

    db.dropUser(app)
    await settled()
    expect(dialog().title).toBe('Drop user?')
    expect(dialog().message).toContain(
      '"app" (localhost) is the definer of 1 view (shop.orders_v) and 1 trigger (shop.stamp)',
    )
    await answer(null)
    expect(session.files.flat().join('\n')).not.toMatch(/DROP USER/)

    db.dropUser(app)
    await settled()
    await answer({})
    expect(session.files.flat().join('\n')).toContain("DROP USER 'app'@'localhost';")
    expect(shownToasts()).toEqual([['success', 'Dropped app']])
  })

  it('drops no database whose name was mistyped', async () => {
    const session = server()
    const db = useDatabasePage(session)
    await settled()
    db.dropDb(db.shownDbs[0])
    await settled()
    expect(dialog().message).toBe('This permanently deletes the database "shop" and all of its data.')
    await answer({ v: 'shpo' })
    expect(shownToasts()).toEqual([['warn', 'Name did not match. Nothing was dropped.']])
    expect(session.files.flat().join('\n')).not.toMatch(/DROP DATABASE/)
  })

  it('runs a service verb with sudo, says so, and detects again', async () => {
    const session = server()
    const restart = String(session.serviceCmd('mariadb', 'restart'))
    session.answer(restart, '')
    const db = useDatabasePage(session)
    await settled()
    const detections = () => session.commands().filter((c) => c === String(DETECT_COMMAND)).length
    expect(detections()).toBe(1)
    await db.service.run('restart')
    await settled()
    expect(session.sent.find((s) => s.command === restart)).toMatchObject({ sudo: true })
    expect(shownToasts()).toEqual([['success', 'MariaDB: Restart done']])
    expect(detections()).toBe(2)
  })

  it('on Debian 12 offers no MySQL install that apt would fail, and runs none', async () => {
    const session = fakeSession({ username: 'me' })
    session.answer(DETECT_COMMAND, '==mysql\n==postgres\n==mongo\n')
    session.answer(MYSQL_CANDIDATE_COMMAND, 'mysql-server:\n  Installed: (none)\n  Candidate: (none)\n')
    const db = useDatabasePage(session)
    await settled()
    expect(db.state.installed).toBe(false)
    await db.page.install(db.installs.mysql)
    expect(shownToasts()).toEqual([['warn', NO_MYSQL_CANDIDATE]])
    expect(session.sent.filter((s) => s.via === 'job')).toEqual([])
  })
})
