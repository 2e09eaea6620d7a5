// The fixtures are the output of Debian's docker tool (docker.io 20.10)
// against the engine of testing/realEngine.js, with a running, a paused and an
// exited container, three volumes, a network of its own and an untagged image.
import { execFileSync } from 'node:child_process'
import { readFileSync, writeFileSync } from 'node:fs'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { readFixture } from '../../testing/fixtures.js'
import { realCoreUnavailable, startRealCore } from '../../testing/realCore.js'
import {
  LOGS_BYTE_LIMIT,
  PRUNE_OPTIONS,
  attachStats,
  cappedLogs,
  composeProject,
  containerActionArgs,
  containerActions,
  cpuText,
  createNetworkArgs,
  createVolumeArgs,
  dockerCommand,
  engineInstallScript,
  envFileText,
  environmentProblems,
  filterList,
  followLogsTerminalCommand,
  formatPorts,
  imageRef,
  inspectArgs,
  logsCommand,
  memoryText,
  parseContainers,
  parseDiskUsage,
  parseImages,
  parseNetworks,
  parseStats,
  parseVolumes,
  pruneMessage,
  pruneScript,
  removeContainerArgs,
  removeImageArgs,
  removeNetworkArgs,
  removeStoppedCommands,
  removeVolumeArgs,
  runContainerArgs,
  runningSummary,
  shellTerminalCommand,
  shellWords,
  shortId,
  stoppedContainers,
  unusedVolumes,
} from './dockerCommands.js'
import {
  checkDocker,
  loadContainers,
  loadList,
  loadLogs,
  loadVolumes,
  prunePlan,
  runContainer,
  runDocker,
} from './dockerEngine.js'
import {
  DOCKER,
  addShopScene,
  dockerEngineUnavailable,
  engineRequest,
  startDockerEngine,
} from './testing/realEngine.js'
import { installCommand, serviceCommand } from '../../session/commands.js'

const fixture = (name) => readFixture(import.meta.url, name)
const containers = parseContainers(fixture('ps.jsonl'))

describe('reading the docker tool', () => {
  it('reads containers and attaches the statistics of the running ones', () => {
    expect(containers.map((c) => [c.Names, c.State])).toEqual([
      ['old-db', 'exited'],
      ['cache', 'paused'],
      ['web', 'running'],
    ])
    const withStats = attachStats(containers, parseStats(fixture('stats.jsonl')))
    expect(withStats.map((c) => [cpuText(c), memoryText(c)])).toEqual([
      ['—', '—'],
      ['0.00%', '456KiB'],
      ['0.00%', '468KiB'],
    ])
    expect(runningSummary(containers)).toBe('1 of 3 running')
  })

  it('matches statistics by short id when the names differ', () => {
    const [, , web] = attachStats(containers, [
      { Name: 'other', ID: 'e9a59242cbb0', CPUPerc: '1%', MemUsage: '1MiB / 2MiB' },
    ])
    expect(web.stats.CPUPerc).toBe('1%')
  })

  it('reads images, networks, disk usage and the volumes with those in use', () => {
    const images = parseImages(fixture('images.jsonl'))
    const untagged = 'sha256:7f99e950865dcd5e5d97e0652c9c2dd3547df0f35d5df7dc2e9627f1e8c30ab0'
    expect(images.map(imageRef)).toEqual([untagged, 'tolvanrik-test/busybox:1'])
    expect(String(removeImageArgs(images[0]))).toBe(`rmi '${untagged}'`)
    expect(shortId(images[0].ID)).toBe('7f99e950865d')
    expect(parseNetworks(fixture('networks.jsonl')).map((n) => n.Name)).toEqual(['host', 'none', 'shop_default'])
    expect(parseDiskUsage(fixture('system-df.jsonl')).map((r) => [r.Type, r.TotalCount])).toEqual([
      ['Images', '2'],
      ['Containers', '3'],
      ['Local Volumes', '3'],
      ['Build Cache', '0'],
    ])
    const { volumes, used } = parseVolumes(fixture('volumes.txt'))
    expect(volumes.map((v) => [v.Name, v.Driver, v.Mountpoint])).toEqual([
      ['pgdata', 'local', '/var/lib/docker/volumes/pgdata/_data'],
      ['scratch', 'local', '/var/lib/docker/volumes/scratch/_data'],
      ['shop_static', 'local', '/var/lib/docker/volumes/shop_static/_data'],
    ])
    expect([...used].sort()).toEqual(['pgdata', 'shop_static'])
    expect(parseVolumes('==USED\n')).toEqual({ volumes: [], used: new Set() })
  })

  it.each([
    ['a published port', containers[2].Ports, '8080 → 80/tcp'],
    ['IPv4 and IPv6 of one port', '0.0.0.0:8080->80/tcp, :::8080->80/tcp', '8080 → 80/tcp'],
    ['a range', '127.0.0.1:9000-9001->9000-9001/tcp', '9000-9001 → 9000-9001/tcp'],
    ['an unpublished port', '6379/tcp', '6379/tcp'],
    ['nothing', '', '—'],
    ['a mixture', '0.0.0.0:443->443/tcp, 80/tcp, , 0.0.0.0:443->443/tcp', '443 → 443/tcp, 80/tcp'],
  ])('ports: %s', (_, ports, shown) => {
    expect(formatPorts(ports)).toBe(shown)
  })

  it('reads the compose project, short ids and filters', () => {
    expect(composeProject(containers[2].Labels)).toBe('shop')
    expect(composeProject(containers[0].Labels)).toBe('')
    expect(shortId('sha256:abcdef0123456789')).toBe('abcdef012345')
    expect(filterList('containers', containers, 'OLD').map((c) => c.Names)).toEqual(['old-db'])
    expect(filterList('containers', containers, '60851e').map((c) => c.Names)).toEqual(['cache'])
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
    [
      logsCommand("x'y"),
      "{ s=$({ { docker logs --tail 1000 --timestamps 'x'\\''y' 2>&1; echo $? >&4; } | tail -c 524289 >&3; } 4>&1); } 3>&1; exit \"$s\"",
    ],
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
    expect(stoppedContainers(list).map((c) => c.ID)).toEqual([containers[0].ID, 'c1'])
    expect(removeStoppedCommands(list).map(text)).toEqual([`docker rm '${containers[0].ID}' 'c1'`])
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
    expect(envFileText(form.env)).toBe('SECRET=hunter2\n KEY=value \n')
    const built = text(runContainerArgs(form, '/home/u/.tolvanrik/f1'))
    expect(built).toBe(
      "run -d --name 'web' -p '8080:80' -p '443:443' -v '/srv/www:/usr/share/nginx/html' -v 'data:/data' " +
        "--env-file '/home/u/.tolvanrik/f1' --restart unless-stopped --network 'app' '--memory' '512m;' 'reboot' " +
        "'nginx:latest' 'nginx' '-g' 'daemon off;'",
    )
    expect(built).not.toContain('hunter2')
    expect(text(runContainerArgs({ image: 'redis', restart: 'no' }))).toBe("run -d 'redis'")
  })

  it.each([
    ['a value with blanks at its end', 'A=x  \nB= y', []],
    ['blank lines', '\n  \nA=1\n', []],
    [
      'a bare name',
      'A=1\nHOME',
      ['Environment line 2 ("HOME") has no "=": docker would fill in its own value on the server. Write HOME=value.'],
    ],
    ['a comment', '  # DEBUG=1', ['Environment line 1 starts with "#": docker would skip it as a comment.']],
    ['no name', '=x', ['Environment line 1: "" is not a variable name.']],
    ['a name with a blank', 'MY VAR=x', ['Environment line 1: "MY VAR" is not a variable name.']],
  ])('environment: %s', (_, env, problems) => {
    expect(environmentProblems(env)).toEqual(problems)
  })

  it('cuts long logs to their last bytes at a line start, and says so', () => {
    const short = 'a\nb\n'
    expect(cappedLogs(short)).toBe(short)
    const line = `${'é'.repeat(1000)}\n`
    const long = line.repeat(Math.ceil((LOGS_BYTE_LIMIT * 2) / 2001)) + 'last\n'
    const shown = cappedLogs(long)
    const [note, ...rest] = shown.split('\n')
    expect(note).toBe('[Earlier output cut: showing the last 512 KiB of the last 1000 lines]')
    expect(rest.join('\n').endsWith(`${line}last\n`)).toBe(true)
    expect(rest.slice(0, -2).every((l) => l === line.slice(0, -1))).toBe(true)
    expect(new TextEncoder().encode(rest.join('\n')).length).toBeLessThanOrEqual(LOGS_BYTE_LIMIT)
  })

  it('never lets docker prune volumes: the volume options remove the listed anonymous ones by name', () => {
    const scripts = PRUNE_OPTIONS.map((o) => String(pruneScript(o, ['a'.repeat(64)])))
    for (const script of scripts) expect(script).not.toMatch(/volume prune|--volumes/)
    expect(PRUNE_OPTIONS.filter((o) => o.volumes).map((o) => o.label)).toEqual([
      'Unused volumes',
      'System (everything)',
    ])
    const everything = PRUNE_OPTIONS.find((o) => o.label === 'System (everything)')
    expect(String(pruneScript(everything, ['a'.repeat(64)]))).toBe(
      `docker system prune -a -f && docker volume rm '${'a'.repeat(64)}'`,
    )
    expect(String(pruneScript(everything, []))).toBe('docker system prune -a -f')
    expect(
      pruneScript(
        PRUNE_OPTIONS.find((o) => o.label === 'Unused volumes'),
        [],
      ),
    ).toBeNull()
    expect(PRUNE_OPTIONS.filter((o) => o.danger).map((o) => o.label)).toEqual(['System (everything)'])
  })

  it('tells anonymous volumes from named ones, by the label of newer engines or the name of older ones', () => {
    const hex = 'f'.repeat(64)
    const output = [
      { Name: hex, Labels: '' },
      { Name: 'shopdb', Labels: '' },
      { Name: 'made-by-23', Labels: 'com.docker.volume.anonymous=' },
      { Name: 'shop_static', Labels: 'com.docker.compose.project=shop,com.docker.compose.volume=static' },
      { Name: `${hex}0`, Labels: 'x.com.docker.volume.anonymous=' },
    ]
      .map((v) => JSON.stringify(v))
      .join('\n')
    const volumes = unusedVolumes(output)
    expect(volumes).toEqual({ anonymous: [hex, 'made-by-23'], named: ['shopdb', 'shop_static', `${hex}0`] })
    const message = pruneMessage(
      PRUNE_OPTIONS.find((o) => o.label === 'Unused volumes'),
      volumes,
    )
    expect(message).toBe(
      'Remove anonymous volumes not used by any container. This cannot be undone.\n\n' +
        `Anonymous volumes removed (2):\n${hex}\nmade-by-23\n\n` +
        `Kept, as they have names: shopdb, shop_static, ${hex}0. Remove a named volume with its own Remove on the Volumes tab.`,
    )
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

// The page's commands through the test server and the real core, on a real
// Docker Engine. The server's sessions find the engine by DOCKER_HOST, which
// sudo keeps; the socket's group says whether the login user may use it.
// Each test runs several commands through sudo and the engine: room for a
// loaded machine.
const ENGINE_MS = 180000
describe.skipIf(realCoreUnavailable() ?? dockerEngineUnavailable())(
  'a real Docker Engine through the test server',
  () => {
    let core
    let engine
    let session
    let gid
    const docker = (...args) => engine.docker(...args)
    const names = async (useSudo = false) => (await loadContainers(session, useSudo)).map((c) => [c.Names, c.State])
    // An untagged image beside the tagged one.
    const importUntagged = () =>
      execFileSync('sh', [
        '-c',
        'tar -C "$1" -c bin/busybox | "$2" -H "$3" import -',
        'sh',
        `${engine.dir}/rootfs`,
        DOCKER,
        engine.host,
      ])

    beforeAll(async () => {
      engine = await startDockerEngine()
      core = await startRealCore({ sudo: true, env: { DOCKER_HOST: engine.host } })
      session = core.session
      gid = Number(execFileSync('id', ['-g', core.sshd.user]).toString())
      engine.allow(gid)
      addShopScene(engine)
      importUntagged()
    }, 180000)
    afterAll(async () => {
      await core?.stop()
      await engine?.stop()
    }, 120000)

    it(
      'finds the engine usable as the login user, lists every tab, and attaches the statistics',
      async () => {
        expect(await checkDocker(session)).toEqual({
          status: 'ready',
          useSudo: false,
          version: engine.version,
          error: '',
        })
        let stats = null
        const listed = await loadContainers(session, false, (found) => (stats = found))
        expect(listed.map((c) => [c.Names, c.State])).toEqual([
          ['old-db', 'exited'],
          ['cache', 'paused'],
          ['web', 'running'],
        ])
        const web = listed[2]
        expect([formatPorts(web.Ports), composeProject(web.Labels)]).toEqual(['8080 → 80/tcp', 'shop'])
        await expect.poll(() => stats, { timeout: 30000 }).not.toBeNull()
        const shown = attachStats(listed, stats)
        expect(cpuText(shown[2])).toMatch(/^\d+\.\d\d%$/)
        expect(memoryText(shown[2])).toMatch(/^[\d.]+[KM]iB$/)
        expect([cpuText(shown[0]), memoryText(shown[0])]).toEqual(['—', '—'])
        expect((await loadList(session, false, 'images')).map(imageRef)).toEqual([
          expect.stringMatching(/^sha256:[0-9a-f]{64}$/),
          engine.image,
        ])
        expect((await loadList(session, false, 'networks')).map((n) => n.Name)).toEqual([
          'host',
          'none',
          'shop_default',
        ])
        expect((await loadList(session, false, 'system')).map((r) => [r.Type, r.TotalCount])).toEqual([
          ['Images', '2'],
          ['Containers', '3'],
          ['Local Volumes', '3'],
          ['Build Cache', '0'],
        ])
        const { volumes, used } = await loadVolumes(session, false)
        expect(volumes.map((v) => [v.Name, v.Mountpoint])).toEqual(
          ['pgdata', 'scratch', 'shop_static'].map((name) => [name, `${engine.dir}/data/volumes/${name}/_data`]),
        )
        expect([...used].sort()).toEqual(['pgdata', 'shop_static'])
      },
      ENGINE_MS,
    )

    it(
      'falls back to sudo when only root may use the socket, and says the daemon is stopped when no one reaches it',
      async () => {
        engine.rootOnly()
        try {
          expect(await checkDocker(session)).toEqual({
            status: 'ready',
            useSudo: true,
            version: engine.version,
            error: '',
          })
          expect(await names(true)).toHaveLength(3)
          expect((await loadVolumes(session, true)).volumes).toHaveLength(3)
          await expect(loadContainers(session, false)).rejects.toThrow(/permission denied/)
        } finally {
          engine.allow(gid)
        }
        engine.hide()
        try {
          expect((await checkDocker(session)).status).toBe('stopped')
        } finally {
          engine.show()
        }
        expect((await checkDocker(session)).useSudo).toBe(false)
      },
      ENGINE_MS,
    )

    it(
      'starts, stops, restarts, pauses and unpauses; shows logs and inspects every kind',
      async () => {
        const act = (action, name) => runDocker(session, false, containerActionArgs(action, name))
        const state = async (name) => (await names()).find(([n]) => n === name)[1]
        await act('stop', 'web')
        expect(await state('web')).toBe('exited')
        await act('start', 'web')
        expect(await state('web')).toBe('running')
        await act('restart', 'web')
        expect(await state('web')).toBe('running')
        await act('unpause', 'cache')
        expect(await state('cache')).toBe('running')
        await act('pause', 'cache')
        expect(await state('cache')).toBe('paused')
        // Each start logs a line; the restarts made three.
        const logs = await loadLogs(session, false, 'web')
        expect(logs.match(/^\d{4}-\d\d-\d\dT[\d:.]+Z started$/gm)).toHaveLength(3)
        const inspected = async (kind, ref) => JSON.parse(await runDocker(session, false, inspectArgs(kind, ref)))[0]
        expect((await inspected('container', 'web')).Name).toBe('/web')
        expect((await inspected('image', engine.image)).RepoTags).toEqual([engine.image])
        expect((await inspected('volume', 'pgdata')).Name).toBe('pgdata')
        expect((await inspected('network', 'shop_default')).Driver).toBe('bridge')
      },
      ENGINE_MS,
    )

    it(
      'removes the stopped containers and leaves the paused one, and removes a running one by force',
      async () => {
        for (const command of removeStoppedCommands(await loadContainers(session, false))) await session.run(command)
        expect(await names()).toEqual([
          ['cache', 'paused'],
          ['web', 'running'],
        ])
        docker('run', '-d', '--name', 'doomed', engine.image)
        await runDocker(session, false, removeContainerArgs('doomed'))
        expect((await names()).map(([name]) => name)).toEqual(['cache', 'web'])
      },
      ENGINE_MS,
    )

    it(
      'runs a container with its environment from a private file that is gone afterwards, and a volume',
      async () => {
        let command = ''
        const view = Object.create(session)
        view.job = (title, cmd, options) => {
          command = String(cmd)
          return session.job(title, cmd, options)
        }
        const record = await runContainer(view, false, {
          image: engine.image,
          name: 'fresh',
          env: "SECRET=hunter2 with spaces, 'quotes' and $HOME\nMODE=test  \nLEAD= x",
          volumes: 'freshdata:/data',
          restart: 'unless-stopped',
        })
        expect(record.status).toBe('success')
        expect(command).not.toContain('hunter2')
        const envFile = /--env-file '([^']+)'/.exec(command)[1]
        await expect.poll(async () => (await session.exec(`test -e '${envFile}'`)).code).toBe(1)
        const config = JSON.parse(docker('inspect', 'fresh'))[0]
        expect(config.Config.Env).toEqual(
          expect.arrayContaining(["SECRET=hunter2 with spaces, 'quotes' and $HOME", 'MODE=test  ', 'LEAD= x']),
        )
        // Under sudo a bare HOME would be root's; nothing runs.
        for (const env of ['HOME', '#MODE=off']) {
          await expect(runContainer(view, true, { image: engine.image, name: 'refused', env })).rejects.toThrow(
            /Environment line 1/,
          )
        }
        expect(command).toContain('fresh')
        expect((await names()).map(([name]) => name)).not.toContain('refused')
        expect(config.HostConfig.RestartPolicy.Name).toBe('unless-stopped')
        docker('exec', 'fresh', 'sh', '-c', 'echo "$SECRET" > /data/secret')
        const mountpoint = docker('volume', 'inspect', '--format', '{{.Mountpoint}}', 'freshdata').trim()
        expect(readFileSync(`${mountpoint}/secret`, 'utf8')).toBe("hunter2 with spaces, 'quotes' and $HOME\n")
        expect((await loadVolumes(session, false)).used.has('freshdata')).toBe(true)
      },
      ENGINE_MS,
    )

    it(
      'creates and removes volumes and networks, and removes an image',
      async () => {
        await runDocker(session, false, createVolumeArgs('made-here'))
        await runDocker(session, false, createNetworkArgs({ name: 'app', driver: 'bridge', subnet: '172.30.0.0/16' }))
        const network = (await loadList(session, false, 'networks')).find((n) => n.Name === 'app')
        expect(network.Driver).toBe('bridge')
        expect((await loadVolumes(session, false)).volumes.map((v) => v.Name)).toContain('made-here')
        await runDocker(session, false, removeNetworkArgs(network.ID))
        await runDocker(session, false, removeVolumeArgs('made-here'))
        const [untagged] = await loadList(session, false, 'images')
        await runDocker(session, false, removeImageArgs(untagged))
        expect((await loadList(session, false, 'images')).map(imageRef)).toEqual([engine.image])
        expect((await loadList(session, false, 'networks')).map((n) => n.Name)).not.toContain('app')
      },
      ENGINE_MS,
    )

    // Past 128 KiB of names, xargs would have run `volume inspect` twice and
    // printed two arrays: long names get there with fewer volumes.
    it(
      'lists every volume however long the list',
      async () => {
        const wanted = Array.from({ length: 600 }, (_, i) => `${String(i).padStart(4, '0')}-${'v'.repeat(240)}`)
        const queue = [...wanted]
        const create = async () => {
          for (let name = queue.pop(); name; name = queue.pop()) {
            const answer = await engineRequest(engine.socket, 'POST', '/volumes/create', { Name: name })
            if (answer.status !== 201) throw new Error(answer.body)
          }
        }
        await Promise.all(Array.from({ length: 8 }, create))
        expect(wanted.join('\n').length).toBeGreaterThan(128 * 1024)
        const { volumes } = await loadVolumes(session, false)
        expect(volumes.map((v) => v.Name).filter((name) => name.endsWith('v'))).toEqual(wanted)
        docker('volume', 'rm', ...wanted)
      },
      ENGINE_MS,
    )

    // Each kind: its object, its row, another object named like the row's short id.
    it.each([
      [
        'network',
        {
          make: () => docker('network', 'create', 'tvknet1'),
          row: async () => (await loadList(session, false, 'networks')).find((n) => n.Name === 'tvknet1'),
          nameLike: (short) => docker('network', 'create', short),
          remove: (row) => removeNetworkArgs(row.ID),
          listed: async () => (await loadList(session, false, 'networks')).map((n) => [n.Name, n.ID]),
          undo: (short) => docker('network', 'rm', short),
        },
      ],
      [
        'image',
        {
          make: importUntagged,
          row: async () => (await loadList(session, false, 'images')).find((i) => i.Repository === '<none>'),
          nameLike: (short) => docker('tag', engine.image, `${short}:latest`),
          remove: removeImageArgs,
          listed: async () => (await loadList(session, false, 'images')).map((i) => [i.Repository, i.ID]),
          undo: (short) => docker('rmi', `${short}:latest`),
        },
      ],
    ])(
      'Remove on a row removes that %s, not another one named like its short id',
      async (_, { make, row: findRow, nameLike, remove, listed, undo }) => {
        make()
        const row = await findRow()
        const short = shortId(row.ID)
        nameLike(short)
        await runDocker(session, false, remove(row))
        const left = await listed()
        expect(left.map(([, id]) => id)).not.toContain(row.ID)
        expect(left.map(([name]) => name)).toContain(short)
        undo(short)
      },
      ENGINE_MS,
    )

    it(
      "caps a flooding container's logs in bytes, keeping the end and saying so",
      async () => {
        // Lines of 64 KiB: docker keeps each as four 16 KiB pieces, and --tail counts pieces.
        docker(
          'run',
          '-d',
          '--name',
          'flood',
          engine.image,
          'sh',
          '-c',
          "i=0; while [ $i -lt 60 ]; do head -c 65536 /dev/zero | tr '\\0' x; echo; i=$((i+1)); done; echo last-line; sleep 3600",
        )
        await expect.poll(() => docker('logs', '--tail', '1', 'flood').trim(), { timeout: 60000 }).toBe('last-line')
        const shown = await loadLogs(session, false, 'flood')
        expect(shown.split('\n')[0]).toBe('[Earlier output cut: showing the last 512 KiB of the last 1000 lines]')
        expect(shown.trimEnd().endsWith(' last-line')).toBe(true)
        expect(new TextEncoder().encode(shown).length).toBeLessThan(LOGS_BYTE_LIMIT + 200)
        const web = await loadLogs(session, false, 'web')
        expect(web).toMatch(/^\d{4}-\d\d-\d\dT[\d:.]+Z started$/m)
        expect(web).not.toContain('Earlier output cut')
        await expect(loadLogs(session, false, 'no-such-container')).rejects.toThrow(/No such container/)
        docker('rm', '-f', 'flood')
      },
      ENGINE_MS,
    )

    it(
      'keeps a named volume with data through every prune the page offers, and removes the listed anonymous ones',
      async () => {
        docker('run', '-d', '--name', 'gone', engine.image, 'true')
        docker('volume', 'create', 'shopdb')
        const data = `${docker('volume', 'inspect', '--format', '{{.Mountpoint}}', 'shopdb').trim()}/orders.db`
        writeFileSync(data, 'orders\n')
        // An anonymous volume left behind by a container removed without -v.
        docker('run', '--name', 'anon', '-v', '/scratch', engine.image, 'true')
        const anonymous = JSON.parse(docker('inspect', 'anon'))[0].Mounts[0].Name
        docker('rm', 'anon')
        docker('network', 'create', 'idle')
        await expect
          .poll(async () => (await names()).find(([n]) => n === 'gone')?.[1], { timeout: 30000 })
          .toBe('exited')
        const volumeNames = async () => (await loadVolumes(session, false)).volumes.map((v) => v.Name)
        const prune = async (label) => {
          const plan = await prunePlan(
            session,
            false,
            PRUNE_OPTIONS.find((o) => o.label === label),
          )
          if (plan.script) await session.run(plan.script)
          return plan
        }
        await prune('Stopped containers')
        expect((await names()).map(([name]) => name)).not.toContain('gone')
        await prune('Unused networks')
        expect((await loadList(session, false, 'networks')).map((n) => n.Name)).toEqual([
          'host',
          'none',
          'shop_default',
        ])
        const asked = await prune('Unused volumes')
        expect(asked.message).toContain(`Anonymous volumes removed (1):\n${anonymous}`)
        expect(asked.message).toMatch(/Kept, as they have names: [^\n]*\bshopdb\b/)
        expect(await volumeNames()).not.toContain(anonymous)
        expect(await volumeNames()).toEqual(expect.arrayContaining(['shopdb', 'scratch', 'freshdata']))
        expect((await prune('Unused volumes')).script).toBeNull()
        for (const option of PRUNE_OPTIONS) await prune(option.label)
        expect(await names()).toEqual([
          ['fresh', 'running'],
          ['cache', 'paused'],
          ['web', 'running'],
        ])
        expect((await loadList(session, false, 'images')).map(imageRef)).toEqual([engine.image])
        expect(await volumeNames()).toEqual(expect.arrayContaining(['shopdb', 'scratch', 'freshdata']))
        expect(readFileSync(data, 'utf8')).toBe('orders\n')
        // Removed by its own name, it goes.
        await runDocker(session, false, removeVolumeArgs('shopdb'))
        expect(await volumeNames()).not.toContain('shopdb')
      },
      ENGINE_MS,
    )
  },
)
