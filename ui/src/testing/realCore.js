// The real core for front-end tests: the windowless core tool, with its own
// data folders and a private Secret Service, reached through the page's own
// bridge script, so that `api` and `ServerSession` run exactly as in the
// window. With a test OpenSSH server, a page's command and its parser can be
// run together against this machine.
//
//   const core = await startRealCore({ sudo: true })   // in beforeAll
//   const out = await core.session.run(PROCESS_LIST_COMMAND)
//   await core.stop()                                   // in afterAll
//
// `realCoreUnavailable()` says why it cannot run here (not root, not built).
import { spawn } from 'node:child_process'
import { existsSync, readFileSync } from 'node:fs'
import { createInterface } from 'node:readline'
import { dirname, join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { TestSshd, sshdUnavailable } from '../../../e2e/sshd.js'
import { api } from '../api.js'
import { ServerSession } from '../session/ServerSession.js'
import { hostKeyProblem } from '../session/connectSession.js'
import { errorText } from '../utils.js'
import { startSecretService } from './secretService.js'

const top = resolve(dirname(fileURLToPath(import.meta.url)), '../../..')
export const CORE_TOOL = join(top, 'build/bin/tolvanrik_core_stdio')
const BRIDGE_SCRIPT = join(top, 'ui/bridge/page_bridge.js')

export function realCoreUnavailable() {
  if (!existsSync(CORE_TOOL)) return `the core tool is not built (${CORE_TOOL})`
  return sshdUnavailable()
}

// The page's bridge in this test's window, speaking to the core tool.
function connectBridge(child) {
  window.webkit = { messageHandlers: { tolvanrik: { postMessage: (text) => child.stdin.write(text + '\n') } } }
  delete window.__TOLVANRIK__
  new Function('window', readFileSync(BRIDGE_SCRIPT, 'utf8'))(window)
  const lines = createInterface({ input: child.stdout })
  lines.on('line', (line) => {
    if (!line.trim()) return
    window.__TOLVANRIK__.receive(JSON.parse(line))
  })
}

function startCoreTool(env) {
  const child = spawn(CORE_TOOL, [], { env, stdio: ['pipe', 'pipe', 'pipe'] })
  let stderr = ''
  child.stderr.on('data', (chunk) => {
    stderr = (stderr + chunk).slice(-20000)
  })
  child.log = () => stderr
  return child
}

// Starts the test server (with `sudo`, its account may use sudo with its
// password, which the profile carries; `env` is given to its sessions), the
// Secret Service and the core; saves a profile for the server and connects a
// session to it.
export async function startRealCore({ sudo = false, connect = true, env = {} } = {}) {
  return startCoreFor(await TestSshd.start({ sudo, env }), { sudo, connect })
}

// The same for a server started by the caller (its host, port, user and
// password; a `stop` that the core's stop calls last).
export async function startCoreFor(sshd, { sudo = false, connect = true } = {}) {
  const secrets = await startSecretService().catch(async (error) => {
    await sshd.stop()
    throw error
  })
  const child = startCoreTool(secrets.env)
  connectBridge(child)
  const stop = async () => {
    if (session?.status === 'connected') await session.disconnect()
    child.stdin.end()
    await new Promise((done) => {
      const timer = setTimeout(() => child.kill('SIGKILL'), 3000)
      child.once('exit', () => {
        clearTimeout(timer)
        done()
      })
      if (child.exitCode !== null) done()
    })
    await secrets.stop()
    await sshd.stop()
  }
  let session = null
  try {
    const profile = await api.serversSave({
      id: '',
      name: 'test server',
      host: sshd.host,
      port: sshd.port,
      username: sshd.user,
      authMethod: 'password',
      keyPath: '',
      color: '',
      group: '',
      password: sshd.password,
      passphrase: '',
      sudoPassword: sudo ? sshd.password : '',
    })
    session = new ServerSession(profile)
    if (connect) await connectTrusting(session)
  } catch (error) {
    await stop()
    throw new Error(`the real core did not start: ${error}\n${child.log()}`)
  }
  return { api, session, sshd, env: secrets.env, log: child.log, stop }
}

// Connects, trusting the test server's key on first sight.
export async function connectTrusting(session) {
  try {
    await session.connect()
  } catch (error) {
    const problem = hostKeyProblem(errorText(error))
    if (!problem || problem.changed) throw error
    await api.hostTrust(session.profile.id, problem.fingerprint)
    await session.connect()
  }
}
