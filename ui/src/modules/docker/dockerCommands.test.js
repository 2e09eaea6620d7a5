// The fixtures are the output of Debian's docker tool (docker.io 20.10)
// against the fake engine in testing/fakeEngine.js.
import { execFileSync } from 'node:child_process'
import { existsSync } from 'node:fs'
import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest'
import { ShellText } from '../../shell.js'
import { readFixture } from '../../testing/fixtures.js'
import { realCoreUnavailable, startRealCore } from '../../testing/realCore.js'
import {
  PRUNE_OPTIONS,
  attachStats,
  composeProject,
  containerActionArgs,
  containerActions,
  cpuText,
  createNetworkArgs,
  engineInstallScript,
  envFileText,
  filterList,
  followLogsTerminalCommand,
  formatPorts,
  imageRef,
  logsArgs,
  memoryText,
  parseContainers,
  parseDiskUsage,
  parseImages,
  parseNetworks,
  parseStats,
  parseVolumes,
  removeImageArgs,
  removeStoppedCommands,
  runContainerArgs,
  runningSummary,
  shellTerminalCommand,
  shellWords,
  shortId,
  stoppedContainers,
} from './dockerCommands.js'
import { checkDocker, loadContainers, loadList, loadVolumes, runContainer, runDocker } from './dockerEngine.js'
import { startFakeEngine } from './testing/fakeEngine.js'
import { installCommand, serviceCommand } from '../../session/commands.js'

const fixture = (name) => readFixture(import.meta.url, name)
const containers = parseContainers(fixture('ps.jsonl'))

describe('reading the docker tool', () => {
  it('reads containers and attaches the statistics of the running one', () => {
    expect(containers.map((c) => [c.Names, c.State])).toEqual([
      ['web', 'running'],
      ['cache', 'paused'],
      ['old-db', 'exited'],
    ])
    const withStats = attachStats(containers, parseStats(fixture('stats.jsonl')))
    expect([cpuText(withStats[0]), memoryText(withStats[0])]).toEqual(['5.00%', '24MiB'])
    expect([cpuText(withStats[1]), memoryText(withStats[1])]).toEqual(['—', '—'])
    expect(runningSummary(containers)).toBe('1 of 3 running')
  })

  it('matches statistics by short id when the names differ', () => {
    const [web] = attachStats(containers, [
      { Name: 'other', ID: '1f1f1f1f1f1f', CPUPerc: '1%', MemUsage: '1MiB / 2MiB' },
    ])
    expect(web.stats.CPUPerc).toBe('1%')
  })

  it('reads images, networks, disk usage and the volumes with those in use', () => {
    const images = parseImages(fixture('images.jsonl'))
    expect(images.map(imageRef)).toEqual(['nginx:1.25-alpine', 'redis:7-alpine', 'postgres:16', 'd4d4d4d4d4d4'])
    expect(String(removeImageArgs(images[3]))).toBe("rmi 'd4d4d4d4d4d4'")
    expect(parseNetworks(fixture('networks.jsonl')).map((n) => n.Name)).toEqual([
      'bridge',
      'host',
      'none',
      'shop_default',
    ])
    expect(parseDiskUsage(fixture('system-df.jsonl')).map((r) => [r.Type, r.TotalCount])).toEqual([
      ['Images', '4'],
      ['Containers', '3'],
      ['Local Volumes', '3'],
      ['Build Cache', '0'],
    ])
    const { volumes, used } = parseVolumes(fixture('volumes.txt'))
    expect(volumes.map((v) => [v.Name, v.Mountpoint])).toEqual([
      ['pgdata', '/var/lib/docker/volumes/pgdata/_data'],
      ['scratch', '/var/lib/docker/volumes/scratch/_data'],
      ['shop_static', '/var/lib/docker/volumes/shop_static/_data'],
    ])
    expect([...used].sort()).toEqual(['pgdata', 'shop_static'])
    expect(parseVolumes('[]\n\n==USED\n')).toEqual({ volumes: [], used: new Set() })
  })

  it.each([
    ['IPv4 and IPv6 of one port', '0.0.0.0:8080->80/tcp, :::8080->80/tcp', '8080 → 80/tcp'],
    ['a range', '127.0.0.1:9000-9001->9000-9001/tcp', '9000-9001 → 9000-9001/tcp'],
    ['an unpublished port', '6379/tcp', '6379/tcp'],
    ['nothing', '', '—'],
    ['a mixture', '0.0.0.0:443->443/tcp, 80/tcp, , 0.0.0.0:443->443/tcp', '443 → 443/tcp, 80/tcp'],
  ])('ports: %s', (_, ports, shown) => {
    expect(formatPorts(ports)).toBe(shown)
  })

  it('reads the compose project, short ids and filters', () => {
    expect(composeProject(containers[0].Labels)).toBe('shop')
    expect(composeProject(containers[2].Labels)).toBe('')
    expect(shortId('sha256:abcdef0123456789')).toBe('abcdef012345')
    expect(filterList('containers', containers, 'POST').map((c) => c.Names)).toEqual(['old-db'])
    expect(filterList('containers', containers, '2e2e').map((c) => c.Names)).toEqual(['cache'])
    expect(filterList('containers', containers, '  ')).toHaveLength(3)
  })
})

describe('the commands', () => {
  const text = (value) => String(value)

  it.each([
    ['running', ['restart', 'pause', 'stop']],
    ['paused', ['unpause']],
    ['exited', ['start']],
    ['created', ['start']],
  ])('a %s container offers %j', (state, actions) => {
    expect(containerActions(state)).toEqual(actions)
  })

  it.each([
    [containerActionArgs('stop', 'abc'), "stop 'abc'"],
    [logsArgs("x'y"), "logs --tail 1000 --timestamps 'x'\\''y' 2>&1"],
    [
      shellTerminalCommand('abc', false),
      "docker exec -it 'abc' sh -c 'if command -v bash >/dev/null; then exec bash; else exec sh; fi'",
    ],
    [followLogsTerminalCommand('abc', true), "sudo docker logs -f --tail 200 'abc'"],
    [
      createNetworkArgs({ name: 'app', driver: 'bridge', subnet: '172.30.0.0/16', gateway: ' ' }),
      "network create --driver bridge --subnet '172.30.0.0/16' 'app'",
    ],
  ])('%s', (built, expected) => {
    expect(text(built)).toBe(expected)
  })

  it('rejects an action or network driver that is not one of its own', () => {
    expect(() => containerActionArgs('kill; reboot', 'abc')).toThrow()
    expect(() => createNetworkArgs({ name: 'a', driver: 'bridge; reboot' })).toThrow()
  })

  it('"Remove stopped" takes exited and created containers, never paused or restarting ones', () => {
    const list = [...containers, { ID: 'r1', State: 'restarting' }, { ID: 'c1', State: 'created' }]
    expect(stoppedContainers(list).map((c) => c.ID)).toEqual([containers[2].ID, 'c1'])
    expect(removeStoppedCommands(list).map(text)).toEqual([`docker rm '${containers[2].ID}' 'c1'`])
  })

  it.each([
    ['plain words', '--memory 512m  --cpus 1', ['--memory', '512m', '--cpus', '1']],
    ['quotes group', `--label "a b" --label 'c d'x`, ['--label', 'a b', '--label', 'c dx']],
    ['escapes', 'a\\ b "q\\"t" \'\\n\'', ['a b', 'q"t', '\\n']],
    ['no second command', 'x; reboot $(id) `id`', ['x;', 'reboot', '$(id)', '`id`']],
    ['an empty quoted word', "''", ['']],
    ['nothing', '  ', []],
  ])('shell words: %s', (_, input, words) => {
    expect(shellWords(input)).toEqual(words)
  })

  it('refuses an unclosed quote', () => {
    expect(() => shellWords('"open')).toThrow(/Unclosed double quote/)
  })

  it('builds docker run in order, the environment only as a file', () => {
    const form = {
      image: 'nginx:latest',
      name: 'web',
      ports: '8080:80, 443:443',
      volumes: '/srv/www:/usr/share/nginx/html\n\n  data:/data  ',
      env: 'SECRET=hunter2\n KEY=value \n',
      restart: 'unless-stopped',
      network: 'app',
      extra: '--memory 512m; reboot',
      cmd: 'nginx -g "daemon off;"',
    }
    expect(envFileText(form.env)).toBe('SECRET=hunter2\nKEY=value\n')
    const built = text(runContainerArgs(form, '/home/u/.tolvanrik/f1'))
    expect(built).toBe(
      "run -d --name 'web' -p '8080:80' -p '443:443' -v '/srv/www:/usr/share/nginx/html' -v 'data:/data' " +
        "--env-file '/home/u/.tolvanrik/f1' --restart unless-stopped --network 'app' '--memory' '512m;' 'reboot' " +
        "'nginx:latest' 'nginx' '-g' 'daemon off;'",
    )
    expect(built).not.toContain('hunter2')
    expect(text(runContainerArgs({ image: 'redis', restart: 'no' }))).toBe("run -d 'redis'")
  })

  it('lists the prune options with their commands, only the last one dangerous', () => {
    expect(PRUNE_OPTIONS.map((o) => `docker ${o.args}`)).toContain('docker system prune -a --volumes -f')
    expect(PRUNE_OPTIONS.filter((o) => o.danger).map((o) => o.label)).toEqual(['System (everything)'])
  })
})

describe('the engine install', () => {
  const session = (pkg, osId = 'debian') => ({
    pkg,
    sys: { osId, systemd: true },
    installCmd: (packages) => installCommand(pkg, packages),
    serviceCmd: (name, action) => serviceCommand(true, name, action),
  })

  it('takes the distribution packages where they exist, and never pipes a download into a shell', () => {
    const apt = String(engineInstallScript(session('apt')))
    expect(apt).toContain('apt-get install -y docker.io')
    expect(apt).toContain('systemctl enable')
    for (const pkg of ['apt', 'dnf', 'yum', 'zypper', 'apk', 'pacman', null]) {
      expect(String(engineInstallScript(session(pkg)))).not.toMatch(/\|\s*(ba|da)?sh\b/)
    }
  })

  it("on dnf adds Docker's repository with the key checked against its published fingerprint", () => {
    const script = String(engineInstallScript(session('dnf', 'fedora')))
    expect(script).toContain("'060A61C51B558A7F742B77AAC52FEB6B621E9F35'")
    expect(script).toContain("'https://download.docker.com/linux/fedora/gpg'")
    expect(script).toContain("'gpgkey=file:///etc/pki/rpm-gpg/docker-ce.asc'")
    expect(script).toContain("'baseurl=https://download.docker.com/linux/fedora/$releasever/$basearch/stable'")
    expect(script.indexOf('rpm --import')).toBeGreaterThan(script.indexOf('is not the published one'))
  })
})

// The page's commands through the test server, reaching a fake engine with the
// real docker tool. The server's account finds the engine by DOCKER_HOST, set
// in front of every command as the engine's own environment would set it.
const dockerMissing = () => (existsSync('/usr/bin/docker') ? null : 'the docker tool (docker.io) is not installed')
describe.skipIf(realCoreUnavailable() ?? dockerMissing())('the docker tool through the test server', () => {
  let core
  let ownEngine
  let rootEngine
  const through = (engine) => {
    const session = core.session
    const prefixed = (cmd) => new ShellText(`export DOCKER_HOST=${engine.host}; ${cmd}`)
    const view = Object.create(session)
    view.exec = (cmd, options) => session.exec(prefixed(cmd), options)
    view.job = (title, cmd, options) => session.job(title, prefixed(cmd), options)
    return view
  }

  beforeAll(async () => {
    core = await startRealCore({ sudo: true })
    const uid = Number(execFileSync('id', ['-u', core.sshd.user]).toString())
    ownEngine = await startFakeEngine({ owner: uid })
    rootEngine = await startFakeEngine()
  }, 60000)
  afterAll(async () => {
    await ownEngine?.stop()
    await rootEngine?.stop()
    await core?.stop()
  }, 30000)
  beforeEach(() => {
    ownEngine?.reset()
    rootEngine?.reset()
  })

  it('finds the engine usable as the login user, lists every tab, and attaches the statistics', async () => {
    const session = through(ownEngine)
    expect(await checkDocker(session)).toEqual({ status: 'ready', useSudo: false, version: '24.0.7', error: '' })
    let stats = null
    const listed = await loadContainers(session, false, (found) => (stats = found))
    await expect.poll(() => stats).not.toBeNull()
    const withStats = attachStats(listed, stats)
    expect(withStats.map((c) => [c.Names, cpuText(c), memoryText(c)])).toEqual([
      ['web', '5.00%', '24MiB'],
      ['cache', '—', '—'],
      ['old-db', '—', '—'],
    ])
    expect((await loadList(session, false, 'images')).map((i) => i.Repository)).toContain('<none>')
    expect((await loadList(session, false, 'networks')).length).toBe(4)
    expect((await loadList(session, false, 'system')).map((r) => r.Type)).toContain('Local Volumes')
    expect([...(await loadVolumes(session, false)).used].sort()).toEqual(['pgdata', 'shop_static'])
  })

  it('falls back to sudo when only root may use the socket', async () => {
    const session = through(rootEngine)
    const found = await checkDocker(session)
    expect(found).toMatchObject({ status: 'ready', useSudo: true, version: '24.0.7' })
    expect((await loadContainers(session, true)).length).toBe(3)
  })

  it('says the daemon is stopped when neither the user nor root reach it', async () => {
    const session = through({ host: 'unix:///nonexistent/docker.sock' })
    expect((await checkDocker(session)).status).toBe('stopped')
  })

  it('removes the stopped containers and leaves the paused one', async () => {
    const session = through(ownEngine)
    for (const command of removeStoppedCommands(await loadContainers(session, false))) await session.run(command)
    expect((await loadContainers(session, false)).map((c) => c.Names)).toEqual(['web', 'cache'])
    await runDocker(session, false, containerActionArgs('unpause', 'cache'))
    expect((await loadContainers(session, false)).find((c) => c.Names === 'cache').State).toBe('running')
  })

  it('runs a container with its environment from a private file that is gone afterwards', async () => {
    const session = through(ownEngine)
    let command = ''
    const job = session.job
    session.job = (title, cmd, options) => {
      command = String(cmd)
      return job(title, cmd, options)
    }
    const record = await runContainer(session, false, {
      image: 'nginx:1.25-alpine',
      name: 'fresh',
      env: 'SECRET=hunter2 with spaces\nMODE=test',
      restart: 'always',
    })
    expect(record.status).toBe('success')
    expect(command).not.toContain('hunter2')
    expect(command).toMatch(/--env-file '[^']+'/)
    const [created] = ownEngine.created
    expect(created).toMatchObject({ name: 'fresh', Image: 'nginx:1.25-alpine' })
    expect(created.Env).toEqual(['SECRET=hunter2 with spaces', 'MODE=test'])
    expect(created.HostConfig.RestartPolicy.Name).toBe('always')
    const envFile = /--env-file '([^']+)'/.exec(command)[1]
    await expect.poll(async () => (await core.session.exec(`test -e '${envFile}'`)).code).toBe(1)
  })
})
