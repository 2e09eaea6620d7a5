// For tests: what the pages run on a server of one package manager, run by
// the real tool in its distribution's sandbox (packageSandbox.js) against a
// repository made once per test file. Each *.packages.test.js calls
// describePackageManager with what differs between the tools.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { sh } from '../shell.js'
import { ServerSession } from '../session/ServerSession.js'
import { DETECT_SYSTEM_SCRIPT, parseSystemInfo } from '../session/systemInfo.js'
import { listUpdatesCmd, parseUpdates, upgradeCmd } from '../modules/overview/updates.js'
import { uninstallMessage, uninstallScript, webServers } from '../modules/webserver/webservers.js'
import { serverPackages, uninstallCommand } from '../modules/database/engines.js'
import { distributionSandboxUnavailable, inDistributionSandbox, makeRepository } from './packageSandbox.js'

const postgresServer = (manager) => serverPackages(manager, 'postgres')[0]
const file = (name, version) => ({ [`/usr/share/tolvan/${name}`]: `${version}\n` })

// Few versions: each is one build of split packages where the tool allows.
// PostgreSQL's server goes by its distribution's name.
const installed = (manager) => [
  { name: 'tolvan-hello', version: '1.0', files: file('hello', '1.0') },
  { name: 'tolvan-steady', version: '1.0', files: file('steady', '1.0') },
  { name: postgresServer(manager), version: '1.0', files: { '/usr/bin/postgres': '#!/bin/sh\n' } },
  {
    name: 'nginx',
    version: '1.0',
    files: { '/usr/sbin/nginx': '#!/bin/sh\n' },
    config: { '/etc/nginx/nginx.conf': 'worker_processes 1;\n' },
  },
]
const AVAILABLE = [
  { name: 'tolvan-hello', version: '1.1', files: file('hello', '1.1') },
  { name: 'tolvan-steady', version: '1.0', files: file('steady', '1.0') },
  { name: 'tolvan-extra', version: '1.0', files: file('extra', '1.0'), depends: ['tolvan-lib'] },
  { name: 'tolvan-lib', version: '1.0', files: file('lib', '1.0') },
]

// tool: {
//   osId, versionId          what detection must read from /etc/os-release
//   version(name)            a command that prints the installed version of a package, or fails
//   update                   the entry the listing of tolvan-hello's update parses to
//   saved                    the suffix a changed configuration file is kept under on removal
// }
export function describePackageManager(manager, tool) {
  const unavailable = distributionSandboxUnavailable(manager)
  if (unavailable) console.warn(`${manager} sandbox tests skipped: ${unavailable}`)

  describe.skipIf(unavailable)(`${manager}, for real, in its distribution's sandbox`, { timeout: 900000 }, () => {
    let repo
    beforeAll(async () => {
      repo = await makeRepository(manager, { available: AVAILABLE, installed: installed(manager) })
    }, 900000)
    afterAll(() => repo?.remove())
    const run = (work) => inDistributionSandbox(manager, repo, String(work))
    const session = (sys = { pkg: manager, systemd: false }) => {
      const s = new ServerSession({ name: 't', host: 'server.example.test' })
      s.sys = sys
      return s
    }

    it(`is detected as ${tool.osId} with ${manager}, and that session's install and removal work`, async () => {
      const detected = await run(`{ ${DETECT_SYSTEM_SCRIPT}; } 2>/dev/null`)
      const sys = parseSystemInfo(detected.output)
      expect(sys).toMatchObject({ osId: tool.osId, versionId: tool.versionId, pkg: manager, systemd: false })

      const s = session(sys)
      const installed = await run(
        sh`${s.installCmd(['tolvan-extra'])} && ${tool.version('tolvan-extra')} && ${tool.version('tolvan-lib')}`,
      )
      expect(installed.status, installed.output).toBe(0)
      expect(installed.output.match(/^1\.0-1$/gm)).toHaveLength(2)

      const removed = await run(sh`${s.removeCmd(['tolvan-steady'])} && ! ${tool.version('tolvan-steady')}`)
      expect(removed.status, removed.output).toBe(0)
    })

    it('fails to install an unknown package', async () => {
      const result = await run(session().installCmd(['tolvan-nowhere']))
      expect(result.status, result.output).not.toBe(0)
    })

    it.each([false, true])('lists the pending updates as the tool prints them (refresh %s)', async (refresh) => {
      const listed = await run(listUpdatesCmd(manager, refresh))
      expect(listed.status, listed.output).toBe(0)
      expect(parseUpdates(manager, listed.output)).toEqual([tool.update])
    })

    it('upgrades everything, after which nothing is pending', async () => {
      const work = sh`${upgradeCmd(manager)} && ${tool.version('tolvan-hello')} && echo ==after && ${listUpdatesCmd(manager)}`
      const result = await run(work)
      expect(result.status, result.output).toBe(0)
      const [before, after] = result.output.split('==after\n')
      expect(before).toMatch(/^1\.1-1$/m)
      expect(parseUpdates(manager, after)).toEqual([])
    })

    it("the database page's uninstall removes the engine (where it has more packages, one never installed) and keeps the data", async () => {
      const state = { service: 'postgresql', flavor: 'PostgreSQL' }
      const work = sh`mkdir -p /var/lib/pgsql/data && echo kept > /var/lib/pgsql/data/marker && ${uninstallCommand(session(), 'postgres', state)} && ! ${tool.version(postgresServer(manager))} && cat /var/lib/pgsql/data/marker`
      const result = await run(work)
      expect(result.status, result.output).toBe(0)
      expect(result.output).toMatch(/^kept$/m)
    })

    it(`the web server page's uninstall keeps a changed configuration as ${tool.saved}, as its question says`, async () => {
      const s = session()
      const nginx = webServers(s).find((server) => server.id === 'nginx')
      expect(uninstallMessage(nginx, s)).toContain(tool.saved)
      const work = sh`echo 'worker_processes 4;' > /etc/nginx/nginx.conf && ${uninstallScript(nginx, s)} && ! ${tool.version('nginx')} && cat ${`/etc/nginx/nginx.conf${tool.saved}`}`
      const result = await run(work)
      expect(result.status, result.output).toBe(0)
      expect(result.output).toContain('worker_processes 4;')
    })

    if (tool.more) tool.more(run, session)
  })
}
