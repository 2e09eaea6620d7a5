// What the pages run on a dnf server, run by the real dnf in a sandbox that
// looks like Fedora, against a local repository made here.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { sh } from '../shell.js'
import { ServerSession } from '../session/ServerSession.js'
import { DETECT_SYSTEM_SCRIPT, parseSystemInfo } from '../session/systemInfo.js'
import { listUpdatesCmd, parseUpdates, upgradeCmd } from '../modules/overview/updates.js'
import { uninstallMessage, uninstallScript, webServers } from '../modules/webserver/webservers.js'
import { uninstallCommand } from '../modules/database/engines.js'
import { distributionSandboxUnavailable, inDistributionSandbox, makeRepository } from './packageSandbox.js'

const NGINX_CONF = { '/etc/nginx/nginx.conf': 'worker_processes 1;\n' }
const INSTALLED = [
  { name: 'tolvan-hello', version: '1.0', files: { '/usr/share/tolvan/hello': '1.0\n' } },
  { name: 'tolvan-steady', version: '2.0', files: { '/usr/share/tolvan/steady': '2.0\n' } },
  { name: 'postgresql-server', version: '15.4', files: { '/usr/bin/postgres': '#!/bin/sh\n' } },
  { name: 'nginx', version: '1.24.0', files: { '/usr/sbin/nginx': '#!/bin/sh\n' }, config: NGINX_CONF },
]
const AVAILABLE = [
  { name: 'tolvan-hello', version: '1.1', files: { '/usr/share/tolvan/hello': '1.1\n' } },
  { name: 'tolvan-steady', version: '2.0', files: { '/usr/share/tolvan/steady': '2.0\n' } },
  { name: 'tolvan-extra', version: '3.0', files: { '/usr/share/tolvan/extra': '3.0\n' }, depends: ['tolvan-lib'] },
  { name: 'tolvan-lib', version: '1.0', files: { '/usr/share/tolvan/lib': '1.0\n' } },
]

function session(sys) {
  const s = new ServerSession({ name: 't', host: 'fedora.example.test' })
  s.sys = sys
  return s
}

const unavailable = distributionSandboxUnavailable('dnf')
if (unavailable) console.warn(`dnf sandbox tests skipped: ${unavailable}`)

describe.skipIf(unavailable)('dnf, for real, in a Fedora sandbox', { timeout: 900000 }, () => {
  let repo
  beforeAll(async () => {
    repo = await makeRepository('dnf', { available: AVAILABLE, installed: INSTALLED })
  }, 900000)
  afterAll(() => repo?.remove())
  const run = (work) => inDistributionSandbox('dnf', repo, String(work))

  it('is detected as Fedora with dnf, and the install and removal commands of that session work', async () => {
    const detected = await run(`{ ${DETECT_SYSTEM_SCRIPT}; } 2>/dev/null`)
    const sys = parseSystemInfo(detected.output)
    expect(sys).toMatchObject({ osId: 'fedora', pkg: 'dnf', versionId: '39', systemd: false })

    const s = session(sys)
    const installed = await run(sh`${s.installCmd(['tolvan-extra'])} && rpm -q tolvan-extra tolvan-lib`)
    expect(installed.status, installed.output).toBe(0)
    expect(installed.output).toMatch(/^tolvan-extra-3\.0-1\.noarch$/m)
    expect(installed.output).toMatch(/^tolvan-lib-1\.0-1\.noarch$/m)

    const removed = await run(sh`${s.removeCmd(['tolvan-steady'])} && ! rpm -q tolvan-steady`)
    expect(removed.status, removed.output).toBe(0)
  })

  it('fails on an unknown package', async () => {
    const result = await run(session({ pkg: 'dnf', systemd: false }).installCmd(['tolvan-nowhere']))
    expect(result.status, result.output).not.toBe(0)
  })

  it("the database page's uninstall removes the engine where one of its packages was never installed, and keeps the data", async () => {
    const s = session({ pkg: 'dnf', systemd: false })
    const work = sh`mkdir -p /var/lib/pgsql/data && echo kept > /var/lib/pgsql/data/marker && ${uninstallCommand(s, 'postgres', { service: 'postgresql', flavor: 'PostgreSQL' })} && ! rpm -q postgresql-server && cat /var/lib/pgsql/data/marker`
    const result = await run(work)
    expect(result.status, result.output).toBe(0)
    expect(result.output).toMatch(/^kept$/m)
  })

  it.each([false, true])('lists the pending updates as dnf prints them (refresh %s)', async (refresh) => {
    const listed = await run(listUpdatesCmd('dnf', refresh))
    expect(listed.status, listed.output).toBe(0)
    expect(parseUpdates('dnf', listed.output)).toEqual([
      { name: 'tolvan-hello', arch: 'noarch', repo: 'local', from: '', to: '1.1-1', security: false },
    ])
  })

  it('upgrades everything, and then lists nothing; security only leaves a plain update alone', async () => {
    const security = await run(sh`${upgradeCmd('dnf', true)} && rpm -q tolvan-hello`)
    expect(security.status, security.output).toBe(0)
    expect(security.output).toMatch(/^tolvan-hello-1\.0-1\.noarch$/m)

    const all = await run(sh`${upgradeCmd('dnf')} && rpm -q tolvan-hello && ${listUpdatesCmd('dnf')}`)
    expect(all.status, all.output).toBe(0)
    expect(all.output).toMatch(/^tolvan-hello-1\.1-1\.noarch$/m)
    const listing = all.output.slice(all.output.lastIndexOf('tolvan-hello-1.1-1.noarch'))
    expect(parseUpdates('dnf', listing)).toEqual([])
  })

  it("the web server page's uninstall keeps a changed configuration as .rpmsave, as its question says", async () => {
    const s = session({ pkg: 'dnf', systemd: false })
    const nginx = webServers(s).find((server) => server.id === 'nginx')
    expect(uninstallMessage(nginx, s)).toContain('.rpmsave')
    const work = sh`echo 'worker_processes 4;' > /etc/nginx/nginx.conf && ${uninstallScript(nginx, s)} && ! rpm -q nginx && cat /etc/nginx/nginx.conf.rpmsave`
    const result = await run(work)
    expect(result.status, result.output).toBe(0)
    expect(result.output).toContain('worker_processes 4;')
  })
})
