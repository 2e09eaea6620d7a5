// Waits for a rebooting server and reconnects its tab once it is back with a
// new boot identity.
import { errorText } from '../utils.js'
import { toast } from '../stores/toasts.js'
import { isTabOpen } from '../stores/tabs.js'
import { connectSession, hostKeyProblem } from './connectSession.js'
import { delay } from './delay.js'

export const REBOOTING = 'Server is rebooting. Reconnecting automatically…'
export const REBOOT_TIMEOUT_MS = 480_000

export async function reconnectAfterReboot(session, previousBootId, bootIdCommand) {
  await delay(4000)
  await session.disconnect()
  session.error = REBOOTING
  await delay(10_000)

  const deadline = Date.now() + REBOOT_TIMEOUT_MS
  const open = () => isTabOpen(session) && !session.closed
  while (Date.now() < deadline && open()) {
    // Someone else (the Reconnect button) is already on it.
    if (session.status === 'connected' || session.status === 'connecting') return
    try {
      await session.connect()
      if (!open()) return
      const bootId = (await session.run(bootIdCommand).catch(() => '')).trim()
      if (!open()) return
      if (previousBootId && bootId === previousBootId) {
        await session.disconnect()
        session.error = REBOOTING
      } else {
        toast.ok(`${session.profile.name} is back online`)
        return
      }
    } catch (error) {
      if (!open()) return
      if (hostKeyProblem(errorText(error))) {
        await connectSession(session)
        return
      }
      session.status = 'disconnected'
      session.error = REBOOTING
    }
    await delay(5000)
  }
  if (open() && session.status !== 'connected') {
    session.error = 'The server did not come back within 8 minutes.'
  }
}
