import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { spawnSync } from 'node:child_process'
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { api } from '../api.js'
import { sh } from '../shell.js'
import { realCoreUnavailable, startRealCore } from '../testing/realCore.js'
import { fileClipboard, fillClipboard, keepFailed } from './clipboard.js'
import {
  cancelTransfer,
  clearFinished,
  downloadItems,
  existingText,
  newTransfer,
  pasteFromServer,
  pasteSource,
  shownTransfers,
  stagedUploadCommand,
  transferName,
  durationText,
  otherServers,
  progressOf,
  transferPercent,
  transferStateText,
  uploadPaths,
} from './transfers.js'

it.each([
  ['/home/me/report.pdf', 'report.pdf'],
  ['/home/me/photos/', 'photos'],
  ['/home/me/a\\b.txt', 'a\\b.txt'],
  ['plain', 'plain'],
  ['/', '/'],
])('the record of %j is named %j', (path, name) => {
  expect(transferName(path)).toBe(name)
})

describe('the transfer list', () => {
  const record = (status, extra = {}) => Object.assign(newTransfer('up', 'x'), { status, ...extra })
  const bytes = (n) => `${n} B`

  it('shows the state of a record', () => {
    expect(transferStateText(record('running', { transferred: 5, total: 10 }), bytes)).toBe('5 B / 10 B · 50%')
    expect(transferStateText(record('done'), bytes)).toBe('Done')
    expect(transferStateText(record('cancelled'), bytes)).toBe('Cancelled')
    expect(transferStateText(record('error'), bytes)).toBe('Failed')
  })

  it('measures the rate over the last seconds and says the time left from it', () => {
    const running = record('running')
    let now = 0
    const progress = progressOf(running, () => now)
    // 1 MB a second for ten seconds, then 4 MB a second.
    for (; now <= 10000; now += 500) progress({ transferred: now * 1000, total: 100_000_000 })
    expect(running.rate).toBe(1_000_000)
    expect(transferStateText(running, bytes)).toBe('10000000 B / 100000000 B · 10% · 1000000 B/s · 2 min left')
    for (let sent = 10_000_000; now <= 20000; now += 500, sent += 2_000_000)
      progress({ transferred: sent, total: 100_000_000 })
    expect(running.rate).toBe(4_000_000)
    expect(transferStateText(running, bytes)).toMatch(/ · 4000000 B\/s · 13 s left$/)
  })

  it.each([
    [0.2, '1 s'],
    [59, '59 s'],
    [61, '2 min'],
    [3600, '1 h 0 min'],
    [5000, '1 h 24 min'],
  ])('%s seconds left read %j', (seconds, text) => expect(durationText(seconds)).toBe(text))

  it('the bar is the whole percent, rounded, and 0 while the total is unknown', () => {
    expect(transferPercent(record('running', { transferred: 1, total: 3 }))).toBe(33)
    expect(transferPercent(record('running', { transferred: 2, total: 3 }))).toBe(67)
    expect(transferPercent(record('running', { transferred: 0, total: 0 }))).toBe(0)
  })

  it('shows the eight newest, and clearing keeps only the running ones', () => {
    const list = Array.from({ length: 10 }, (_, i) => record(i % 3 ? 'done' : 'running', { name: `r${i}` }))
    expect(shownTransfers(list).map((r) => r.name)).toEqual(['r0', 'r1', 'r2', 'r3', 'r4', 'r5', 'r6', 'r7'])
    clearFinished(list)
    expect(list.map((r) => r.name)).toEqual(['r0', 'r3', 'r6', 'r9'])
  })

  it('offers as "Copy to…" servers each other connected server once', () => {
    const tab = (id, server, status = 'connected', kind = 'server') => ({ id, kind, status, profile: { id: server } })
    const here = tab('t1', 'web')
    const tabs = [
      here,
      tab('t2', 'web'),
      tab('t3', 'db'),
      tab('t4', 'db'),
      tab('t5', 'mail', 'disconnected'),
      tab('t6', 'x', 'connected', 'local'),
    ]
    expect(otherServers(tabs, here).map((t) => t.id)).toEqual(['t3'])
  })

  it('names what already exists before a paste', () => {
    expect(existingText(['a'], '/srv')).toBe(
      '"a" already exists in /srv. Folders are merged and files with the same name are replaced.',
    )
    expect(existingText(['a', 'b'], '/srv')).toMatch(/^2 items already exist in \/srv\./)
  })
})

// A session and core stand-in that writes down what it was asked.
function fakes({ isRoot = false, fail = {} } = {}) {
  const calls = []
  const step = async (name, value) => {
    calls.push(name)
    if (fail[name.split(' ')[0]]) throw new Error(fail[name.split(' ')[0]])
    return value
  }
  const session = {
    connId: 'c1',
    isRoot,
    profile: { id: 'p1', name: 'Web', username: 'deploy' },
    privateTemp: async () => '/home/deploy/.priv/stage',
    privateDir: async () => '/home/deploy/.priv',
    run: (cmd, options) => step(`${options?.sudo ? 'sudo' : 'run'} ${cmd}`, ''),
    sudo: (cmd) => step(`sudo ${cmd}`, ''),
  }
  const fakeApi = {
    upload: (connId, id, path, dir, progress) => {
      progress({ transferred: 3, total: 3 })
      return step(`upload ${path} -> ${dir}`, null)
    },
    download: (connId, id, path, dir) => step(`download ${path} -> ${dir}`, `${dir}/x`),
    copyBetween: (src, path, dst, dir) => step(`copy ${path} -> ${dir}`, `${dir}/x`),
    execStream: async (connId, id, cmd, sudo) => {
      await step(`${sudo ? 'sudo' : 'run'} ${cmd}`, '')
      return 0
    },
    cancelJob: async () => {},
  }
  return { calls, session, api: fakeApi }
}

describe('uploads and downloads', () => {
  it('uploads straight into the folder without sudo', async () => {
    const { calls, session, api: fakeApi } = fakes()
    const list = []
    await uploadPaths({ api: fakeApi, session, list, paths: ['/l/a.txt', '/l/b'], cwd: '/srv', sudo: false })
    expect(calls).toEqual(['upload /l/a.txt -> /srv', 'upload /l/b -> /srv'])
    expect(list.map((r) => [r.name, r.status, r.transferred])).toEqual([
      ['b', 'done', 3],
      ['a.txt', 'done', 3],
    ])
  })

  it('in sudo mode sweeps old stages, uploads into a new one and moves from there as root', async () => {
    const { calls, session, api: fakeApi } = fakes()
    await uploadPaths({ api: fakeApi, session, list: [], paths: ['/l/site'], cwd: '/etc', sudo: true })
    const stage = calls[1].match(/^run mkdir -p -- '(\/home\/deploy\/\.priv\/stage-[-0-9a-f]+)'$/)?.[1]
    expect(stage).toBeTruthy()
    expect(calls[0]).toMatch(/^run find '\/home\/deploy\/\.priv' .*-name 'stage-\*' -mmin \+720 -exec rm -rf/)
    expect(calls[2]).toBe(`upload /l/site -> ${stage}`)
    expect(calls[3]).toMatch(/^sudo replace_file\(\) \{\n[^]*\ns='.*\/site'; d='\/etc\/site'\n/)
    expect(calls).toHaveLength(4)
  })

  it('a failed sudo upload removes its stage; a cancel while staging stops before the move', async () => {
    const failing = fakes({ fail: { upload: 'SFTP error: Failure' } })
    const list = []
    await uploadPaths({ api: failing.api, session: failing.session, list, paths: ['/l/a'], cwd: '/etc', sudo: true })
    expect(list[0]).toMatchObject({ status: 'error' })
    expect(failing.calls.at(-1)).toMatch(/^sudo rm -rf -- '\/home\/deploy\/\.priv\/stage-/)

    const { calls, session, api: fakeApi } = fakes()
    const cancelled = []
    fakeApi.upload = async () => {
      expect(cancelled[0].phase).toBe('')
      cancelTransfer(fakeApi, cancelled[0])
      expect(transferStateText(cancelled[0], String)).toBe('Cancelling…')
    }
    await uploadPaths({ api: fakeApi, session, list: cancelled, paths: ['/l/a'], cwd: '/etc', sudo: true })
    expect(cancelled[0].status).toBe('cancelled')
    expect(calls.some((call) => call.startsWith('sudo s='))).toBe(false)
    expect(calls.at(-1)).toMatch(/^sudo rm -rf -- /)
  })

  it('shows the phase of a step that moves no bytes', () => {
    const record = newTransfer('down', 'db')
    record.phase = 'Copying as root…'
    expect(transferStateText(record, String)).toBe('Copying as root…')
  })

  it('a refusal without sudo mode suggests it; one on a root session does not', async () => {
    for (const [isRoot, text] of [
      [false, 'SFTP error: Permission denied. Try turning on sudo mode.'],
      [true, 'SFTP error: Permission denied'],
    ]) {
      const { session, api: fakeApi } = fakes({ isRoot, fail: { upload: 'SFTP error: Permission denied' } })
      const list = []
      await uploadPaths({ api: fakeApi, session, list, paths: ['/l/a'], cwd: '/etc', sudo: false })
      expect(list[0]).toMatchObject({ status: 'error', error: text })
    }
  })

  it('a cancelled download says so and still removes its stage', async () => {
    const { calls, session, api: fakeApi } = fakes({ fail: { download: 'Cancelled' } })
    const list = []
    await downloadItems({
      api: fakeApi,
      session,
      list,
      items: [{ name: 'db', path: '/var/lib/db' }],
      localDir: '/l',
      sudo: true,
    })
    expect(list[0].status).toBe('cancelled')
    expect(calls[1]).toMatch(
      /^sudo mkdir -p -- '(.*stage-[-0-9a-f]+)' && cp -a -H -- '\/var\/lib\/db' '\1\/' && chown -R -- 'deploy' '\1'$/,
    )
    expect(calls[2]).toMatch(/^download \/home\/deploy\/\.priv\/stage-[-0-9a-f]+\/db -> \/l$/)
    expect(calls[3]).toMatch(/^sudo rm -rf -- '\/home\/deploy\/\.priv\/stage-/)
  })
})

describe('pasting from another server', () => {
  const source = (status = 'connected', id = 's1', profileId = 'p2') => ({
    kind: 'server',
    id,
    status,
    profile: { id: profileId },
  })

  it('takes the tab that filled the clipboard, else one of the same server, else none', () => {
    const clipboard = { sessionId: 's1', serverId: 'p2' }
    const other = source('connected', 's9')
    expect(pasteSource([other, source()], clipboard).id).toBe('s1')
    expect(pasteSource([other, source('disconnected')], clipboard).id).toBe('s9')
    expect(pasteSource([source('connected', 's1', 'p3')].slice(1), clipboard)).toBeNull()
  })

  it('a cut where one item fails leaves only that item in the clipboard; all done empties it', async () => {
    const { session, api: fakeApi } = fakes()
    const from = { ...fakes().session, profile: { id: 'p2', name: 'Db', username: 'u' } }
    fakeApi.copyBetween = async (src, path, dst, dir) => {
      if (path === '/srv/bad') throw new Error('SFTP error: Permission denied')
      return `${dir}/x`
    }
    fillClipboard('cut', ['/srv/good', '/srv/bad'], { id: 's2', profile: from.profile }, false)
    const clipboard = fileClipboard.value
    const list = []
    const failed = await pasteFromServer({
      api: fakeApi,
      source: from,
      session,
      list,
      clipboard,
      cwd: '/dst',
      sudo: false,
    })
    expect(failed).toEqual(['/srv/bad'])
    expect(list.map((r) => [r.name, r.status])).toEqual([
      ['bad from Db', 'error'],
      ['good from Db', 'done'],
    ])
    expect(list[0].error).toBe('SFTP error: Permission denied. Try turning on sudo mode.')
    keepFailed(clipboard, failed)
    expect(fileClipboard.value.paths).toEqual(['/srv/bad'])
    keepFailed(fileClipboard.value, [])
    expect(fileClipboard.value).toBeNull()
  })
})

describe('the staged upload, run in a real shell', () => {
  const root = mkdtempSync(join(tmpdir(), 'stage-'))
  const run = (command) => spawnSync('sh', ['-c', String(command)], { encoding: 'utf8' })

  it('merges a folder into an existing folder of the same name, as an upload straight into it does', () => {
    const stage = join(root, 'stage')
    mkdirSync(join(stage, 'site/css'), { recursive: true })
    writeFileSync(join(stage, 'site/index.html'), 'new')
    writeFileSync(join(stage, 'site/css/a.css'), 'css')
    mkdirSync(join(root, 'www/site'), { recursive: true })
    writeFileSync(join(root, 'www/site/index.html'), 'old')
    writeFileSync(join(root, 'www/site/keep.txt'), 'keep')
    const result = run(stagedUploadCommand(stage, 'site', join(root, 'www')))
    expect(result.stderr).toBe('')
    expect(result.status).toBe(0)
    expect(readdirSync(join(root, 'www/site')).sort()).toEqual(['css', 'index.html', 'keep.txt'])
    expect(readFileSync(join(root, 'www/site/index.html'), 'utf8')).toBe('new')
    expect(readFileSync(join(root, 'www/site/css/a.css'), 'utf8')).toBe('css')
    expect(readdirSync(root).includes('stage')).toBe(false)
  })

  it('moves a new item and a file over a file, and reports a failed move after removing the stage', () => {
    const stage = join(root, 'stage2')
    mkdirSync(join(stage), { recursive: true })
    writeFileSync(join(stage, 'a.txt'), 'a')
    expect(run(stagedUploadCommand(stage, 'a.txt', join(root, 'www'))).status).toBe(0)
    expect(readFileSync(join(root, 'www/a.txt'), 'utf8')).toBe('a')
    mkdirSync(stage)
    writeFileSync(join(stage, 'x'), 'x')
    const failed = run(stagedUploadCommand(stage, 'x', join(root, 'missing-folder')))
    expect(failed.status).not.toBe(0)
    expect(readdirSync(root).includes('stage2')).toBe(false)
  })

  it.sequential('cleans up', () => rmSync(root, { recursive: true, force: true }))
})

describe.skipIf(realCoreUnavailable())('through the real core and the test server', () => {
  let core
  let home
  let local
  beforeAll(async () => {
    core = await startRealCore({ sudo: true })
    home = core.session.info.home
    local = mkdtempSync(join(tmpdir(), 'transfers-'))
  })
  afterAll(async () => {
    rmSync(local, { recursive: true, force: true })
    await core?.stop()
  })

  it('a sudo-mode upload of a folder merges into a root-owned folder, and downloads back alike', async () => {
    const target = `${home}/rootonly`
    await core.session.sudo(
      sh`mkdir -p ${`${target}/site`} && echo old > ${`${target}/site/keep.txt`} && chown -R root:root ${target} && chmod 755 ${target}`,
    )
    mkdirSync(join(local, 'site/img'), { recursive: true })
    writeFileSync(join(local, 'site/index.html'), 'hello')
    writeFileSync(join(local, 'site/img/x.bin'), Buffer.from([0, 1, 2, 255]))

    const list = []
    await uploadPaths({ api, session: core.session, list, paths: [join(local, 'site')], cwd: target, sudo: false })
    expect(list[0].status).toBe('error')
    expect(list[0].error).toMatch(/Try turning on sudo mode\.$/)

    await uploadPaths({ api, session: core.session, list, paths: [join(local, 'site')], cwd: target, sudo: true })
    expect(list[0]).toMatchObject({ status: 'done', name: 'site' })
    const names = await core.session.sudo(sh`cd -- ${`${target}/site`} && find . | sort`)
    expect(names.split('\n').filter(Boolean)).toEqual(['.', './img', './img/x.bin', './index.html', './keep.txt'])

    const into = join(local, 'back')
    mkdirSync(into)
    await downloadItems({
      api,
      session: core.session,
      list,
      items: [{ name: 'site', path: `${target}/site` }],
      localDir: into,
      sudo: true,
    })
    expect(list[0]).toMatchObject({ status: 'done', result: join(into, 'site') })
    expect(readFileSync(join(into, 'site/img/x.bin'))).toEqual(Buffer.from([0, 1, 2, 255]))
    expect(readFileSync(join(into, 'site/keep.txt'), 'utf8')).toBe('old\n')
    // No stage is left behind.
    const priv = await core.session.privateDir()
    expect((await core.session.run(sh`ls -A -- ${priv}`)).trim()).toBe('')
  })

  it('a sudo-mode upload over a root-only file keeps its owner and mode', async () => {
    const target = `${home}/secrets`
    await core.session.sudo(
      sh`mkdir -p ${target} && printf 'A=1\\n' > ${`${target}/secret.env`} && chown -R root:root ${target} && chmod 600 ${`${target}/secret.env`}`,
    )
    writeFileSync(join(local, 'secret.env'), 'A=2\n')
    const list = []
    await uploadPaths({ api, session: core.session, list, paths: [join(local, 'secret.env')], cwd: target, sudo: true })
    expect(list[0]).toMatchObject({ status: 'done' })
    expect(
      await core.session.sudo(
        sh`stat -c '%U %G %a' -- ${`${target}/secret.env`} && cat -- ${`${target}/secret.env`} && ls -A -- ${target}`,
      ),
    ).toBe('root root 600\nA=2\nsecret.env\n')
  })
})
