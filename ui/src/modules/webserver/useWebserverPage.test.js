import { beforeEach, describe, expect, it } from 'vitest'
import { fakeSession } from '../../testing/fakeSession.js'
import { dialogs, settleDialog } from '../../stores/dialogs.js'
import { toasts } from '../../stores/toasts.js'
import { useWebserverPage } from './useWebserverPage.js'
import { detectionScript, webServers } from './webservers.js'

const flush = () => new Promise((resolve) => setTimeout(resolve, 0))
const shownToasts = () => toasts.map((t) => [t.kind, t.text])

const NGINX_RUNNING = '==nginx\n1.22.1\nactive|enabled\n\n==apache\n2.4.62\ninactive|disabled\n\n==ports\n'

// A Debian server with nginx running and Apache stopped.
function server() {
  const session = fakeSession()
  const detection = detectionScript(webServers(session), (name) => session.serviceStatusSnippet(name))
  session.answer(detection, NGINX_RUNNING)
  const detections = () => session.commands().filter((c) => c === String(detection)).length
  return { session, detection, detections }
}

async function opened(session) {
  const view = useWebserverPage(session, { active: true })
  await flush()
  return view
}

beforeEach(() => {
  toasts.splice(0)
  dialogs.splice(0).forEach((d) => d.resolve(null))
})

describe('the Web server page', () => {
  it('detects on the first show; a failed detection is the banner and keeps the states found before', async () => {
    const { session, detection } = server()
    const view = await opened(session)
    expect(view.installed.value.map((s) => s.id)).toEqual(['nginx', 'apache'])
    expect(view.found.states.nginx).toEqual({ version: '1.22.1', active: 'active', enabled: 'enabled' })
    session.answer(detection, new Error('sudo: a password is required'))
    await view.page.refresh()
    expect(view.page.error).toContain('sudo: a password is required')
    expect(view.installed.value.map((s) => s.id)).toEqual(['nginx', 'apache'])
    expect(toasts).toHaveLength(0)
  })

  it.each([
    ['a failing test cancels a reload and shows why', 'reload', 1, false],
    ['a passing test lets a restart run', 'restart', 0, true],
    ['a stop runs without a test', 'stop', null, true],
  ])('%s', async (_, verb, testCode, runs) => {
    const { session, detections } = server()
    const nginx = webServers(session)[0]
    session.answer(nginx.test, { code: testCode ?? 0, stdout: 'nginx: [emerg] unknown directive "lisen"\n' })
    session.answer(session.serviceCmd('nginx', verb), '')
    const view = await opened(session)
    await view.services.value.nginx.run(verb)
    const sent = session.commands()
    expect(sent.includes(String(nginx.test))).toBe(testCode !== null)
    expect(sent.includes(String(session.serviceCmd('nginx', verb)))).toBe(runs)
    expect(detections()).toBe(runs ? 2 : 1)
    if (runs) expect(view.page.viewer).toBeNull()
    else {
      expect(view.page.viewer.title).toBe('Nginx configuration test failed')
      expect(await view.page.viewer.load()).toContain('unknown directive')
      expect(shownToasts()).toEqual([['error', 'Configuration test failed, reload cancelled']])
    }
  })

  it('uninstalls after saying what stays, without purging, and detects again', async () => {
    const { session, detections } = server()
    const apache = webServers(session)[1]
    const view = await opened(session)
    session.answer(/^systemctl stop 'apache2'/, '')
    const declined = view.uninstall(apache)
    await flush()
    expect(dialogs[0]).toMatchObject({ title: 'Uninstall Apache HTTP Server?', danger: true })
    expect(dialogs[0].message).toContain('logs in /var/log/apache2 stay on the server')
    settleDialog(dialogs[0].id, null)
    await declined
    expect(session.sent.filter((s) => s.via === 'job')).toEqual([])

    const done = view.uninstall(apache)
    await flush()
    settleDialog(dialogs[0].id, {})
    await done
    const [job] = session.sent.filter((s) => s.via === 'job')
    expect(job).toMatchObject({ title: 'Uninstall Apache HTTP Server', sudo: true })
    expect(job.command).toContain('apt-get -o APT::Get::Purge=false remove -y apache2')
    expect(job.command).not.toContain('purge -y')
    expect(shownToasts()).toEqual([['success', 'Apache HTTP Server removed']])
    expect(detections()).toBe(2)
  })
})
