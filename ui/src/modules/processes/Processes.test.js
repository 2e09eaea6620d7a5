// The page asks before a signal that ends a process and before stopping the
// SSH server, sends nothing when that is cancelled, and runs one action at a
// time with the running one shown.
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { dialogs, settleDialog } from '../../stores/dialogs.js'
import { PROCESS_LIST_COMMAND } from './processList.js'
import { SERVICE_LIST_COMMAND } from './services.js'
import Processes from './Processes.vue'

const LISTING = `0.10 0.20 0.30 1/100 999
  4242     1 me        0.5  0.1  2048 S     120 /usr/bin/sleep 300
==start
4242 777001
`
const SERVICES = `ssh.service loaded active running OpenBSD Secure Shell server
cron.service loaded active running Regular background program processing daemon
==FILES
ssh.service enabled
cron.service enabled
`

function fakeSession() {
  const sent = []
  const pending = []
  return {
    sent,
    pending,
    isRoot: false,
    sys: { systemd: true },
    profile: { username: 'me' },
    run: async (command) => {
      const text = String(command)
      if (text === String(PROCESS_LIST_COMMAND)) return LISTING
      if (text === String(SERVICE_LIST_COMMAND)) return SERVICES
      sent.push(['run', text])
      return ''
    },
    // Actions through sudo wait until the test lets them end.
    sudo: (command) => {
      sent.push(['sudo', String(command)])
      return new Promise((resolve) => pending.push(resolve))
    },
    exec: async () => ({ code: 0, stdout: '', stderr: '' }),
  }
}

const buttons = (label) => [...document.querySelectorAll(`button[aria-label="${label}"]`)]
const lastDialog = () => dialogs[dialogs.length - 1]

describe('the Processes page', () => {
  let page
  let session
  beforeEach(async () => {
    dialogs.splice(0)
    session = fakeSession()
    page = mount(Processes, { props: { session, active: true }, attachTo: document.body })
    await flushPromises()
  })
  afterEach(() => {
    page.unmount()
    dialogs.splice(0)
  })

  it.each([
    ['Terminate (SIGTERM)', 'Terminate process?', 'Terminate', 'kill -s TERM 4242'],
    ['Kill (SIGKILL)', 'Force kill process?', 'Kill', 'kill -s KILL 4242'],
  ])(
    '%s asks first; cancelling sends nothing, confirming sends the checked signal',
    async (label, title, word, kill) => {
      buttons(label)[0].click()
      await flushPromises()
      expect(lastDialog()).toMatchObject({ title, confirmText: word, danger: true })
      expect(lastDialog().message).toBe('PID 4242: /usr/bin/sleep 300')
      settleDialog(lastDialog().id, null)
      await flushPromises()
      expect(session.sent).toEqual([])

      buttons(label)[0].click()
      await flushPromises()
      settleDialog(lastDialog().id, {})
      await flushPromises()
      expect(session.sent).toHaveLength(1)
      const [, script] = session.sent[0]
      expect(script).toContain(`[ "$s" != '777001' ]`)
      expect(script.split('\n').at(-1)).toBe(kill)
    },
  )

  it('asks before stopping ssh.service; cancelling sends nothing; one action runs at a time, shown', async () => {
    document.querySelectorAll('.sub-tab').forEach((tab) => tab.textContent.includes('Services') && tab.click())
    await flushPromises()
    const sshRow = () => [...document.querySelectorAll('[role="row"]')].find((row) => row.textContent.includes('ssh'))
    const stop = () => sshRow().querySelector('button[aria-label="Stop"]')
    stop().click()
    await flushPromises()
    expect(lastDialog()).toMatchObject({ title: 'Stop ssh.service?', danger: true, confirmText: 'Stop' })
    settleDialog(lastDialog().id, null)
    await flushPromises()
    expect(session.sent).toEqual([])

    // Restart does not ask; while it runs every action button is disabled
    // and the running one shows a spinner.
    sshRow().querySelector('button[aria-label="Restart"]').click()
    await flushPromises()
    expect(dialogs).toHaveLength(0)
    expect(session.sent).toEqual([['sudo', "systemctl restart -- 'ssh.service'"]])
    expect(sshRow().querySelector('button[aria-label="Restart"] .spinner')).not.toBeNull()
    const actionButtons = ['Restart', 'Stop'].flatMap(buttons)
    expect(actionButtons.length).toBe(4)
    expect(actionButtons.every((button) => button.disabled)).toBe(true)
    buttons('Restart')[1].click()
    await flushPromises()
    expect(session.sent).toHaveLength(1)

    session.pending.shift()('')
    await flushPromises()
    expect(buttons('Restart').every((button) => !button.disabled)).toBe(true)
    expect(document.querySelector('[role="row"] .spinner')).toBeNull()
  })
})
