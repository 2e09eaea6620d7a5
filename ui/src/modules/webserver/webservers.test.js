import { execFileSync } from 'node:child_process'
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { sh } from '../../shell.js'
import { installCommand, removeCommand, serviceCommand } from '../../session/commands.js'
import { realCoreUnavailable, startRealCore } from '../../testing/realCore.js'
import {
  CADDY_KEY_FINGERPRINT,
  detectionScript,
  installMessage,
  installScript,
  failedConfigTest,
  parseDetection,
  testOutput,
  uninstallMessage,
  uninstallScript,
  webServers,
} from './webservers.js'
import { startWebServer, webServersUnavailable } from './testing/webServerFixtures.js'

const fakeSession = (pkg, systemd = true) => ({
  pkg,
  sys: { codename: 'bookworm', systemd },
  installCmd: (packages) => installCommand(pkg, packages),
  removeCmd: (packages) => removeCommand(pkg, packages),
  serviceCmd: (name, action) => serviceCommand(systemd, name, action),
})

describe('the descriptors', () => {
  // As the distributions of each package manager package and lay out Apache.
  it.each([
    ['apt', 'apache2', ['apache2'], '/etc/apache2', 'apache2ctl configtest 2>&1', '/var/log/apache2/error.log'],
    ['dnf', 'httpd', ['httpd'], '/etc/httpd', 'httpd -t 2>&1', '/var/log/httpd/error_log'],
    ['yum', 'httpd', ['httpd'], '/etc/httpd', 'httpd -t 2>&1', '/var/log/httpd/error_log'],
    ['zypper', 'apache2', ['apache2'], '/etc/apache2', 'apache2ctl configtest 2>&1', '/var/log/apache2/error_log'],
    ['pacman', 'httpd', ['apache'], '/etc/httpd', 'httpd -t 2>&1', '/var/log/httpd/error_log'],
    ['apk', 'apache2', ['apache2'], '/etc/apache2', 'httpd -t 2>&1', '/var/log/apache2/error.log'],
  ])('Apache with %s: service %s, packages %j', (pkg, service, pkgs, configDir, test, errorLog) => {
    const apache = webServers(fakeSession(pkg)).find((s) => s.id === 'apache')
    expect({
      service: apache.service,
      pkgs: apache.pkgs,
      configDir: apache.configDir,
      test: String(apache.test),
      errorLog: apache.logs[0].file,
    }).toEqual({ service, pkgs, configDir, test, errorLog })
  })

  it('Caddy on the Debian family: the repository written here, the key checked before it is kept', () => {
    const caddy = webServers(fakeSession('apt')).find((s) => s.id === 'caddy')
    const script = String(installScript(caddy, fakeSession('apt')))
    expect(script).not.toMatch(/\|\s*(sudo\s+)?(ba|da)?sh\b/)
    expect(script).not.toContain('debian.deb.txt')
    expect(script).toContain(`'${CADDY_KEY_FINGERPRINT}'`)
    expect(script).toContain(
      "'deb [signed-by=/usr/share/keyrings/caddy-stable-archive-keyring.gpg] https://dl.cloudsmith.io/public/caddy/stable/deb/debian any-version main'",
    )
    expect(script.indexOf('is not the published one')).toBeLessThan(script.indexOf('gpg --batch --export'))
    expect(script.trim().endsWith('apt-get install -y caddy')).toBe(true)
  })

  it('OpenLiteSpeed refuses a repository key it cannot check, before anything is installed', () => {
    for (const pkg of ['apt', 'dnf']) {
      const ols = webServers(fakeSession(pkg)).find((s) => s.id === 'openlitespeed')
      const script = String(installScript(ols, fakeSession(pkg)))
      expect(script).toMatch(/^echo 'No published fingerprint is known[^\n]*exit 1$/)
    }
  })

  it('warns that a running server may hold the ports', () => {
    const servers = webServers(fakeSession('apt'))
    const caddy = servers.find((s) => s.id === 'caddy')
    const states = { nginx: { version: '1.22.1', active: 'active', enabled: 'enabled' } }
    expect(installMessage(caddy, servers, states)).toBe(
      "Caddy will be installed using the system package manager (adds the vendor's official repository).\n\n" +
        'Nginx is currently running and may already use ports 80 and 443, so the new server may fail to start.',
    )
    expect(installMessage(servers[4], servers, {})).toBe('Lighttpd will be installed using the system package manager.')
  })

  it('uninstalls by stopping the service, then removing the packages without purging them', () => {
    const session = fakeSession('apt')
    expect(String(uninstallScript(webServers(session)[0], session))).toBe(
      "systemctl stop 'nginx' 2>/dev/null; export DEBIAN_FRONTEND=noninteractive; apt-get -o APT::Get::Purge=false remove -y nginx && apt-get -o APT::Get::Purge=false autoremove -y",
    )
  })

  it.each([
    [
      'apt',
      'apache',
      'Apache HTTP Server will be stopped and its packages removed (not purged). Its configuration and sites in /etc/apache2 and its logs in /var/log/apache2 stay on the server.',
    ],
    [
      'apt',
      'caddy',
      'Caddy will be stopped and its packages removed (not purged). Its configuration and sites in /etc/caddy stay on the server.',
    ],
    [
      'dnf',
      'lighttpd',
      'Lighttpd will be stopped and its packages removed (not purged). Its logs and sites stay on the server; configuration files you changed are kept beside the originals as .rpmsave.',
    ],
    [
      'pacman',
      'nginx',
      'Nginx will be stopped and its packages removed (not purged). Its logs and sites stay on the server; configuration files you changed are kept beside the originals as .pacsave.',
    ],
  ])('the uninstall question on %s for %s says what stays', (pkg, id, message) => {
    const session = fakeSession(pkg)
    expect(
      uninstallMessage(
        webServers(session).find((s) => s.id === id),
        session,
      ),
    ).toBe(message)
  })
})

describe('reading the detection', () => {
  it('takes versions and states, leaves servers without a version out, and keeps the ports text', () => {
    const output = [
      '==nginx',
      '1.22.1',
      'active|enabled',
      '',
      '==apache',
      '',
      '',
      '==openlitespeed',
      'installed',
      '|',
      '==ports',
      'LISTEN 0 511 0.0.0.0:80 0.0.0.0:* users:(("nginx",pid=10,fd=6))',
      '',
    ].join('\n')
    expect(parseDetection(output)).toEqual({
      states: {
        nginx: { version: '1.22.1', active: 'active', enabled: 'enabled' },
        openlitespeed: { version: 'installed', active: 'unknown', enabled: 'unknown' },
      },
      ports: 'LISTEN 0 511 0.0.0.0:80 0.0.0.0:* users:(("nginx",pid=10,fd=6))',
    })
  })

  it('a server without any web port in use is detected without an error', () => {
    // ss answers, but nothing listens on a web port: grep alone would end the script with 1.
    const bin = mkdtempSync(join(tmpdir(), 'tolvanrik-ss-'))
    writeFileSync(join(bin, 'ss'), '#!/bin/sh\necho "LISTEN 0 128 127.0.0.1:22 0.0.0.0:*"\n', { mode: 0o755 })
    try {
      const script = detectionScript(webServers(fakeSession('apt')), () => sh`printf 'inactive|disabled'`)
      const output = execFileSync('dash', ['-c', String(script)], {
        env: { PATH: `${bin}:/usr/sbin:/usr/bin:/sbin:/bin` },
      }).toString()
      expect(parseDetection(output).ports).toBe('')
    } finally {
      rmSync(bin, { recursive: true, force: true })
    }
  })

  it('shows the configuration test with its exit code', () => {
    expect(testOutput({ stdout: 'ok\n', stderr: '', code: 0 })).toBe('ok\n\n\nExit code: 0 (OK)')
    expect(testOutput({ stdout: '', stderr: 'bad\n', code: 1 })).toBe('bad\n\n\nExit code: 1 (FAILED)')
  })
})

// The page's commands through the test server, on Debian's own web servers:
// each runs from a configuration of its own on a loopback port.
const ON_FIXTURES = ['nginx', 'apache', 'lighttpd', 'caddy']
describe.skipIf(realCoreUnavailable() ?? webServersUnavailable())('real web servers through the test server', () => {
  let core
  const fixtures = {}

  beforeAll(async () => {
    core = await startRealCore({ sudo: true })
    for (const id of ON_FIXTURES) fixtures[id] = await startWebServer(id)
  })
  afterAll(async () => {
    for (const fixture of Object.values(fixtures)) await fixture.stop()
    await core?.stop()
  })

  // The descriptor of the fixture's server, tested and controlled on its own
  // configuration and pid rather than the system's.
  const onFixture = (id) => {
    const fixture = fixtures[id]
    const server = { ...webServers(core.session).find((s) => s.id === id), test: sh.script(fixture.test) }
    const session = Object.create(core.session)
    const commands = []
    session.serviceCmd = (name, action) => {
      commands.push(action)
      return sh.script(fixture.service[action])
    }
    return { fixture, server, session, commands }
  }

  it('detects the four installed servers with their versions, the others not', async () => {
    const servers = webServers(core.session)
    const script = detectionScript(servers, (name) => core.session.serviceStatusSnippet(name))
    const { states } = parseDetection(await core.session.sudo(script))
    expect(Object.keys(states).sort()).toEqual(['apache', 'caddy', 'lighttpd', 'nginx'])
    expect(states.nginx.version).toMatch(/^1\.\d+\.\d+$/)
    expect(states.apache.version).toMatch(/^2\.4\.\d+$/)
    expect(states.lighttpd.version).toMatch(/^1\.4\.\d+$/)
    expect(states.caddy.version).toMatch(/^v?2\.\d+\.\d+$/)
  })

  // As the page runs a verb: the test first for reload and restart, then the service command.
  const serviceVerb = async ({ session, server }, verb) =>
    (await failedConfigTest(session, server, verb)) ?? (await session.sudo(session.serviceCmd(server.service, verb)))

  it.each(ON_FIXTURES)('%s: a broken configuration blocks the reload', async (id) => {
    const onIt = onFixture(id)
    const { fixture, commands } = onIt
    fixture.breakConfig()
    try {
      expect(await serviceVerb(onIt, 'reload')).toContain(fixture.config)
      expect(commands).toEqual([])
      expect(fixture.running()).toBe(true)
    } finally {
      fixture.mendConfig()
    }
    await serviceVerb(onIt, 'reload')
    expect(commands).toEqual(['reload'])
    expect(fixture.running()).toBe(true)
  })

  it('Caddy stops, starts again and reloads through the page, and serves in between', async () => {
    const onIt = onFixture('caddy')
    const { fixture, commands } = onIt
    const served = fixture.served
    await serviceVerb(onIt, 'stop')
    await fixture.exited()
    await expect(served()).rejects.toThrow()
    await serviceVerb(onIt, 'start')
    expect(await served()).toBe('fixture\n')
    await serviceVerb(onIt, 'reload')
    expect(await served()).toBe('fixture\n')
    expect(commands).toEqual(['stop', 'start', 'reload'])
  })

  it("lists nginx's sites and Apache's virtual hosts, and reads a log", async () => {
    const [nginx, apache] = webServers(core.session)
    const sites = await core.session.sudo(nginx.sites)
    expect(sites).toContain('== /etc/nginx/sites-enabled')
    expect(sites).toContain('== server_name / listen directives')
    expect(sites).toMatch(/\d+ listen /)
    expect(await core.session.sudo(apache.sites)).toContain('== Enabled modules')
    const log = sh`tail -n 500 ${`${fixtures.nginx.dir}/error.log`} 2>&1`
    await core.session.sudo(sh`kill -HUP ${String(fixtures.nginx.pid)}`)
    await expect.poll(() => core.session.sudo(log)).toMatch(/signal 1 \(SIGHUP\) received/)
  })
})
