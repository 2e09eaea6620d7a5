// The wiring that guards SSH: enabling ufw without an inbound SSH rule asks,
// adds the rule first and then enables; cancelling runs nothing.
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import Firewall from './Firewall.vue'
import { dialogs, settleDialog } from '../../stores/dialogs.js'
import { toasts } from '../../stores/toasts.js'
import { ACCESS_LOCK } from '../overview/accessLock.js'
import { SSH_PORTS_PROBE } from '../overview/sshPorts.js'

const INACTIVE =
  "Status: inactive\n==NUM\nStatus: inactive\n==ADDED\nAdded user rules (see 'ufw status' for running firewall):\nufw allow out 22/tcp\n"

// Changes come under the access lock; the commands are kept without it.
const unlocked = (command) => String(command).replace(`${ACCESS_LOCK}\n`, '')

function fakeServer(port, sshd = `==sshT\nport ${port}\n`) {
  const commands = []
  return {
    commands,
    profile: { port },
    isRhel: false,
    run: async (command) => (commands.push(String(command)), 'ufw\niptables\n'),
    sudo: async (command) => {
      if (String(command) === String(SSH_PORTS_PROBE)) return sshd
      commands.push(unlocked(command))
      return String(command).includes('ufw status') ? INACTIVE : ''
    },
  }
}

let wrapper
beforeEach(() => {
  dialogs.splice(0)
  toasts.splice(0)
})
afterEach(() => wrapper?.unmount())

async function open(session) {
  wrapper = mount(Firewall, { props: { session, active: true } })
  await flushPromises()
  return wrapper
}
const button = (text) => wrapper.findAll('button').find((b) => b.text() === text)

describe('enabling ufw', () => {
  it('asks when only an outbound rule names the SSH port, and adds the inbound rule before enabling', async () => {
    const session = fakeServer(2222)
    await open(session)
    expect(wrapper.text()).toContain('UFW is inactive')
    expect(wrapper.text()).toContain('ufw allow out 22/tcp')
    expect(button('ufw').classes()).toContain('active')

    await button('Enable').trigger('click')
    expect(dialogs[0]).toMatchObject({
      title: 'SSH is not allowed',
      danger: true,
      confirmText: 'Allow 2222/tcp and enable',
    })
    settleDialog(dialogs[0].id, {})
    await flushPromises()
    const changes = session.commands.filter((c) => !c.includes('ufw status') && !c.startsWith('for f'))
    expect(changes).toEqual(["ufw allow 2222/tcp comment 'SSH (added by Tolvanrik)'", 'ufw --force enable'])
    expect(toasts.map((t) => t.text)).toContain('Firewall enabled')
  })

  it('stops when the SSH rule fails: an error toast, and ufw is never enabled', async () => {
    const session = fakeServer(2222)
    const sudo = session.sudo
    session.sudo = async (command) => {
      if (unlocked(command).startsWith('ufw allow')) throw new Error('ERROR: Could not update the rules file')
      return sudo(command)
    }
    await open(session)
    await button('Enable').trigger('click')
    settleDialog(dialogs[0].id, {})
    await flushPromises()
    expect(session.commands).not.toContain('ufw --force enable')
    expect(toasts.map((t) => [t.kind, t.text])).toContainEqual(['error', 'ERROR: Could not update the rules file'])
    expect(wrapper.text()).toContain('UFW is inactive')
  })

  it('behind a port forward guards the port sshd listens on, and names both', async () => {
    const session = fakeServer(2222, '==sshT\nport 22\n')
    await open(session)
    expect(wrapper.find('[data-ssh-ports]').text()).toBe('SSH: 22 (this app connects on 2222, forwarded)')
    await button('Enable').trigger('click')
    expect(dialogs[0]).toMatchObject({ title: 'SSH is not allowed', confirmText: 'Allow 22/tcp and enable' })
    expect(dialogs[0].message).toContain('port 22 (this app connects on 2222, forwarded)')
    settleDialog(dialogs[0].id, {})
    await flushPromises()
    const changes = session.commands.filter((c) => !c.includes('ufw status') && !c.startsWith('for f'))
    expect(changes).toEqual(["ufw allow 22/tcp comment 'SSH (added by Tolvanrik)'", 'ufw --force enable'])
  })

  it('runs nothing when the warning is cancelled', async () => {
    const session = fakeServer(22)
    await open(session)
    await button('Enable').trigger('click')
    settleDialog(dialogs[0].id, null)
    await flushPromises()
    expect(session.commands.filter((c) => !c.includes('ufw status') && !c.startsWith('for f'))).toEqual([])
  })
})
