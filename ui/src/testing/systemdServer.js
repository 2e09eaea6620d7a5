// The real core connected to a booted systemd server (e2e/systemd.js): a
// Debian 12 container with systemd as PID 1, sshd, cron, firewalld and
// fail2ban, reached through a loopback relay. For the pages' paths that only
// such a server has (services, timedatectl, hostnamectl, reboot).
//
//   const unavailable = systemdCoreUnavailable()
//   describe.skipIf(unavailable)('...', () => {
//     let core
//     beforeAll(async () => (core = await startSystemdCore()), 600000)
//     afterAll(() => core?.stop())
//     test('...', async () => {
//       const out = await core.session.run('systemctl is-active cron', { sudo: true })
//       await core.server.run('systemctl stop cron')   // as root inside, for set-up and checks
//     })
//   })
//
// One container per test file: share it between the file's tests. The first
// start on a machine makes the cached root (a few minutes); later ones boot
// in 15-60 s. A reboot from a test is real: `core.server.waitUntilUp()`
// waits for the next boot, `core.reconnect()` connects the session again.
import { existsSync } from 'node:fs'
import { SystemdServer, systemdUnavailable } from '../../../e2e/systemd.js'
import { CORE_TOOL, connectTrusting, startCoreFor } from './realCore.js'

export function systemdCoreUnavailable() {
  if (!existsSync(CORE_TOOL)) return `the core tool is not built (${CORE_TOOL})`
  return systemdUnavailable()
}

// The session's profile carries the account's password as its sudo password.
export async function startSystemdCore({ connect = true } = {}) {
  const server = await SystemdServer.start()
  const core = await startCoreFor(server, { sudo: true, connect })
  const reconnect = async () => {
    await server.waitUntilUp()
    await connectTrusting(core.session)
  }
  return { ...core, server, reconnect }
}
