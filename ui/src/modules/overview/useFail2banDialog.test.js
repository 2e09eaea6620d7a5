// The fail2ban dialog's state and verbs over a scripted session, without a DOM.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { effectScope } from 'vue'
import { fakeSession } from '../../testing/fakeSession.js'
import { dialogs, settleDialog } from '../../stores/dialogs.js'
import { toasts } from '../../stores/toasts.js'
import {
  JAIL_DEFAULTS,
  clientIpCmd,
  disableFail2banCmd,
  fail2banCommands,
  fail2banScript,
  loadJailCmd,
  unbanCmd,
} from './fail2ban.js'
import { useFail2banDialog } from './useFail2banDialog.js'
import { SSH_PORTS_PROBE } from './sshPorts.js'
import { readFixture } from '../../testing/fixtures.js'

// What "fail2ban-client status sshd" prints.
const STATUS = readFixture(import.meta.url, 'fail2ban-status.txt')
const FILE_WITH_CLIENT = '[sshd]\nmaxretry = 4\nignoreip = 127.0.0.1/8 ::1 10.0.0.0/8 203.0.113.7\n'
const NO_JAIL = "Sorry but the jail 'sshd' does not exist\n==conf\n"

const flush = () => new Promise((resolve) => setTimeout(resolve, 0))
const texts = (kind) => toasts.filter((t) => t.kind === kind).map((t) => t.text)
let scope
let session

// The dialog opened on a server whose fail2ban is `f2b`, the jail read as `jail`.
async function opened(f2b, jail = `${STATUS}==conf\n${FILE_WITH_CLIENT}`) {
  session = fakeSession({ username: 'me' })
  session.answer(clientIpCmd, '203.0.113.7\n')
  session.answer(loadJailCmd, jail)
  scope = effectScope()
  const dialog = scope.run(() => useFail2banDialog(session, { fail2ban: f2b, sshPorts: [22] }))
  await vi.waitUntil(() => dialog.page.loaded || dialog.page.error)
  return dialog
}

const scriptFor = (form) => {
  const { installCommand, serviceCommand } = fail2banCommands(session)
  return String(fail2banScript(installCommand, serviceCommand, [22], form))
}

beforeEach(() => {
  toasts.splice(0)
  dialogs.splice(0).forEach((d) => d.resolve(null))
})
afterEach(() => scope?.stop())

describe('opening', () => {
  it('a jail file listing the client address checks the box and leaves the address out of the field', async () => {
    const d = await opened('on')
    expect(d.state.addClient).toBe(true)
    expect(d.state.form).toEqual({ ...JAIL_DEFAULTS, maxretry: 4, ignoreIp: '10.0.0.0/8' })
    expect(d.state.jail.ips).toEqual(['198.51.100.4', '203.0.113.9'])

    // Saved again, the client's address is written once.
    const script = scriptFor({ ...d.state.form, ignoreIp: '10.0.0.0/8 203.0.113.7' })
    expect(script).toContain('ignoreip = 127.0.0.1/8 ::1 10.0.0.0/8 203.0.113.7\\n')
    expect(script.match(/203\.0\.113\.7/g)).toHaveLength(1)
    session.answer(script, 'done\n')
    expect(await d.save()).toMatchObject({ ok: true })
    expect(session.sent.filter((entry) => entry.via === 'job').map((entry) => entry.command)).toEqual([script])
  })

  it.each([
    ['installed without a jail file of its own: the box stays on and the defaults stay', 'on', NO_JAIL, 3],
    ['not installed: only the ports and the address are read', 'missing', NO_JAIL, 2],
  ])('%s', async (_case, f2b, jail, sent) => {
    const d = await opened(f2b, jail)
    expect([d.state.addClient, d.state.form, d.state.jail]).toEqual([true, JAIL_DEFAULTS, null])
    expect(session.sent).toHaveLength(sent)
  })

  it("watches the ports sshd has now, not those of the quick actions' probe from before a port change", async () => {
    session = fakeSession({ username: 'me' })
    session.answer(SSH_PORTS_PROBE, '==sshT\nport 2222\n==sshcfg\nPort 22\n')
    session.answer(clientIpCmd, '203.0.113.7\n')
    session.answer(loadJailCmd, NO_JAIL)
    scope = effectScope()
    const d = scope.run(() => useFail2banDialog(session, { fail2ban: 'missing', sshPorts: [22] }))
    await vi.waitUntil(() => d.page.loaded || d.page.error)
    expect(d.watched).toMatch(/^2222\b/)
    const { installCommand, serviceCommand } = fail2banCommands(session)
    const script = String(
      fail2banScript(installCommand, serviceCommand, [2222], { ...d.state.form, ignoreIp: '203.0.113.7' }),
    )
    session.answer(script, 'done\n')
    expect(await d.save()).toMatchObject({ ok: true })
    expect(session.sent.filter((entry) => entry.via === 'job').map((entry) => entry.command)).toEqual([script])
  })

  it('a jail that cannot be read is said on the dialog, not as a toast, and Refresh reads it again', async () => {
    const d = await opened('on', new Error('sudo: a password is required'))
    expect(d.page.error).toBe('sudo: a password is required')
    expect(toasts).toEqual([])
    session.answer(loadJailCmd, NO_JAIL)
    await d.page.refresh()
    expect(d.page.error).toBe('')
    // The address is not asked again.
    expect(session.commands().filter((command) => command === String(clientIpCmd))).toHaveLength(1)
  })
})

describe('saving', () => {
  it('missing: the job installs and enables it, the dialog says so and reads the jail', async () => {
    const d = await opened('missing', `${STATUS}==conf\n`)
    const job = vi.spyOn(session, 'job')
    session.answer(scriptFor({ ...JAIL_DEFAULTS, ignoreIp: '203.0.113.7' }), 'done\n')
    await d.save()
    expect(job).toHaveBeenCalledWith('Enable fail2ban', expect.anything(), { sudo: true, show: false })
    expect(texts('success')).toEqual(['fail2ban protects SSH now'])
    expect([d.state.f2b, d.job]).toEqual(['on', null])
    expect(session.commands().at(-1)).toBe(loadJailCmd)
    expect(d.state.jail.banned).toBe(2)
  })

  it('a failed job keeps its output and is an error toast; settings no script accepts run nothing', async () => {
    const d = await opened('missing')
    session.answer((command) => command.includes('fail2ban'), {
      code: 100,
      stdout: 'E: Unable to locate package fail2ban\n',
    })
    expect(await d.save()).toMatchObject({ ok: false })
    expect(texts('error')).toEqual(['Enabling fail2ban failed; see the output'])
    expect(d.state.error).toBe('')
    expect(d.job.output).toContain('Unable to locate')
    expect(d.state.f2b).toBe('missing')

    d.backToSettings()
    d.state.form.findtime = '10 min'
    await d.save()
    expect(d.state.error).toBe('Invalid time (use e.g. 10m, 1h, 1d)')
    expect(session.sent.filter((entry) => entry.via === 'job')).toHaveLength(1)
  })
})

describe('disabling and unbanning', () => {
  it('disabling asks inside the change: a second click asks nothing; a failed stop stays on, toasted', async () => {
    const d = await opened('on')
    session.answer(String(disableFail2banCmd(session)), { code: 1, stderr: 'Could not stop fail2ban' })
    const first = d.disable()
    const second = d.disable()
    await flush()
    expect(dialogs.map((dialog) => dialog.title)).toEqual(['Disable fail2ban?'])
    expect(await second).toMatchObject({ skipped: true })
    settleDialog(dialogs[0].id, {})
    expect(await first).toMatchObject({ ok: false })
    expect(d.state.f2b).toBe('on')
    expect(texts('error')).toEqual([expect.stringContaining('Could not stop fail2ban')])
  })

  it('declined, nothing is sent; agreed, the service stops and the jail is gone', async () => {
    const d = await opened('on')
    const before = session.sent.length
    const declined = d.disable()
    await flush()
    settleDialog(dialogs[0].id, null)
    expect(await declined).toMatchObject({ declined: true })
    expect(session.sent).toHaveLength(before)

    session.answer(String(disableFail2banCmd(session)), '')
    const agreed = d.disable()
    await flush()
    settleDialog(dialogs[0].id, {})
    await agreed
    expect([d.state.f2b, d.state.jail, texts('success')]).toEqual(['off', null, ['fail2ban stopped']])
  })

  it('an unban is sent for that address and the jail is read again', async () => {
    const d = await opened('on')
    session.answer(String(unbanCmd('198.51.100.4')), '1\n')
    session.answer(loadJailCmd, `${STATUS.replace('198.51.100.4 ', '')}==conf\n`)
    await d.unban('198.51.100.4')
    expect(texts('success')).toEqual(['Unbanned 198.51.100.4'])
    expect(d.state.jail.ips).toEqual(['203.0.113.9'])
  })
})
