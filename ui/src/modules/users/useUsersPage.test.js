// The Users page's state and verbs over a scripted session, without a DOM:
// the probe and its fallback, what each change asks and runs, and what a
// second click while a question is open does (nothing).
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { effectScope, nextTick } from 'vue'
import { fakeSession } from '../../testing/fakeSession.js'
import { readFixture } from '../../testing/fixtures.js'
import { dialogs, settleDialog } from '../../stores/dialogs.js'
import { toasts } from '../../stores/toasts.js'
import { SESSIONS_WITH_OWN_COMMAND, accountProbeScript } from './accounts.js'
import { endSessionCommand, lockCommand, setMembersCommand } from './accountChanges.js'
import { useUsersPage } from './useUsersPage.js'

const PROBE = readFixture(import.meta.url, 'probe-root.txt')
const ME = 'tolvanrik-t-deploy'
const WHO = 'other    pts/1        2024-01-15 10:00   .          4711 (192.0.2.1)\n==own\n'

const flush = () => new Promise((resolve) => setTimeout(resolve, 0))
const shownToasts = () => toasts.map((t) => [t.kind, t.text])
const sudoSent = () => session.sent.filter((entry) => entry.sudo && entry.command !== String(accountProbeScript))
const probes = () => session.commands().filter((c) => c === String(accountProbeScript)).length

let scope
let session
async function shown({ probe = PROBE } = {}) {
  session = fakeSession({ username: ME })
  session.answer(accountProbeScript, probe).answer(SESSIONS_WITH_OWN_COMMAND, WHO)
  scope = effectScope()
  const u = scope.run(() => useUsersPage(session, { active: () => true }))
  await flush()
  return u
}
const account = (u, name) => u.data.users.find((user) => user.name === name)

beforeEach(() => {
  toasts.splice(0)
  dialogs.splice(0).forEach((d) => d.resolve(null))
})
afterEach(() => scope?.stop())

describe('the probe', () => {
  it('falls back to the login user without sudo, and a failure of both is the banner, the data kept', async () => {
    const u = await shown()
    expect(u.noSudo).toBe(false)
    expect(u.users.map((user) => user.name)).toContain(ME)
    session.answer(accountProbeScript, (_, options) =>
      options.sudo ? { code: 1, stderr: 'sudo: a password is required' } : PROBE,
    )
    await u.page.refresh()
    expect(u.noSudo).toBe(true)
    session.answer(accountProbeScript, { code: 1, stderr: 'getent: broken' })
    await u.page.refresh()
    expect(u.page.error).toBe('getent: broken')
    expect(u.users.map((user) => user.name)).toContain(ME)
    expect(toasts).toHaveLength(0)
  })
})

describe('account changes', () => {
  it('ask once however often pressed while the question is open; declined, nothing runs', async () => {
    const u = await shown()
    const victim = account(u, 'tolvanrik-t-change')
    const first = u.lock(victim)
    const again = [u.lock(victim), u.remove(victim), u.deleteGroup(u.data.groups.find((g) => g.name === 'ssl-cert'))]
    await flush()
    expect(dialogs).toHaveLength(1)
    expect(dialogs[0]).toMatchObject({ title: 'Lock tolvanrik-t-change?', confirmText: 'Lock account', danger: true })
    expect(await Promise.all(again)).toMatchObject([{ skipped: true }, { skipped: true }, { skipped: true }])
    settleDialog(dialogs[0].id, null)
    expect(await first).toMatchObject({ declined: true })
    expect(sudoSent()).toEqual([])
  })

  it('run through sudo once confirmed, say so and probe again', async () => {
    const u = await shown()
    session.answer(lockCommand('tolvanrik-t-change'), '')
    const before = probes()
    const locked = u.lock(account(u, 'tolvanrik-t-change'))
    await flush()
    settleDialog(dialogs[0].id, {})
    expect(await locked).toMatchObject({ ok: true })
    expect(sudoSent().map((entry) => entry.command)).toEqual(["usermod -L -e 1 -- 'tolvanrik-t-change'"])
    expect(shownToasts()).toEqual([['success', 'tolvanrik-t-change locked']])
    expect(probes()).toBe(before + 1)
  })

  it('set a password through a private file only, and refuse one with a line break before anything runs', async () => {
    const u = await shown()
    const set = (password) => {
      const done = u.setPassword(account(u, 'tolvanrik-t-change'))
      return flush().then(() => {
        settleDialog(dialogs[0].id, { password, force: true })
        return done
      })
    }
    expect(await set('two\nlines')).toMatchObject({ declined: true })
    expect(shownToasts()).toEqual([['warn', 'Password cannot contain line breaks']])
    expect(session.files).toEqual([])

    session.answer(/^chpasswd < /, '')
    expect(await set("pa ss'word")).toMatchObject({ ok: true })
    expect(session.files).toEqual([["tolvanrik-t-change:pa ss'word\n"]])
    expect(sudoSent().map((entry) => entry.command)).toEqual([
      "chpasswd < '/private/1-0' && chage -d 0 -- 'tolvanrik-t-change'",
    ])
  })

  it("offer no lock for an account nobody can log in to, and neither lock nor delete of the login's own or root", async () => {
    const u = await shown()
    const labels = (name) =>
      u
        .menuFor(account(u, name))
        .filter((item) => !item.divider)
        .slice(-2)
        .map((item) => [item.label, Boolean(item.disabled)])
    expect(labels(ME)).toEqual([
      ["Lock account (it's you)", true],
      ["Delete (it's you)", true],
    ])
    expect(labels('root')).toEqual([
      ['Show processes', false],
      ['Delete (root)', true],
    ])
    expect(labels('tolvanrik-t-locked')).toEqual([
      ['Unlock account', false],
      ['Delete…', false],
    ])
  })
})

describe('groups', () => {
  it('refuse to delete a primary group before asking, and ask about the own admin group', async () => {
    const u = await shown()
    const group = (name) => u.data.groups.find((g) => g.name === name)
    expect(await u.deleteGroup(group(ME))).toMatchObject({ declined: true })
    expect(dialogs).toHaveLength(0)
    expect(shownToasts()).toEqual([
      ['warn', `"${ME}" is the primary group of ${ME}. Change their primary group first.`],
    ])
    const deleting = u.deleteGroup(group('sudo'))
    await flush()
    expect(dialogs[0].message).toContain('Without the sudo group this login may lose sudo')
    settleDialog(dialogs[0].id, null)
    expect(await deleting).toMatchObject({ declined: true })
  })

  it('close the members editor once the change worked, and keep it open when it failed', async () => {
    const u = await shown()
    u.membersOf = u.data.groups.find((g) => g.name === 'tolvanrik-t-dev')
    const members = [ME]
    const command = setMembersCommand('tolvanrik-t-dev', members, u.membersOf.members)
    session.answer(command, { code: 3, stderr: 'gpasswd: cannot lock /etc/group' })
    expect(await u.saveMembers(command, members)).toMatchObject({ ok: false })
    expect(u.membersOf?.name).toBe('tolvanrik-t-dev')
    expect(shownToasts()).toEqual([['error', 'gpasswd: cannot lock /etc/group']])
    session.answer(command, '')
    expect(await u.saveMembers(command, members)).toMatchObject({ ok: true })
    expect(u.membersOf).toBeNull()
  })

  it('refuse an invalid name before anything runs', async () => {
    const u = await shown()
    const creating = u.createGroup()
    await flush()
    settleDialog(dialogs[0].id, { name: 'Dev Team', gid: '', system: false })
    expect(await creating).toMatchObject({ declined: true })
    expect(shownToasts()).toEqual([['warn', 'Invalid group name']])
    expect(sudoSent()).toEqual([])
  })
})

describe('sessions', () => {
  it('are read when the tab opens, and again after an ending that failed', async () => {
    const u = await shown()
    u.tab = 'sessions'
    await nextTick()
    await flush()
    expect(u.sessions.map((s) => s.pid)).toEqual(['4711'])
    const read = () => session.commands().filter((c) => c === String(SESSIONS_WITH_OWN_COMMAND)).length
    const before = read()
    session.answer(endSessionCommand(u.sessions[0]), { code: 1, stderr: 'Process 4711 is still running.' })
    const ending = u.endSession(u.sessions[0])
    await flush()
    expect(dialogs[0]).toMatchObject({ title: 'End session other on pts/1?', confirmText: 'End session' })
    settleDialog(dialogs[0].id, {})
    expect(await ending).toMatchObject({ ok: false })
    expect(shownToasts()).toEqual([['error', 'Process 4711 is still running.']])
    expect(read()).toBe(before + 1)
  })
})
