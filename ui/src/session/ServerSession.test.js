import { describe, it, expect, vi, beforeEach, afterEach } from 'vitest'
import { spawn, spawnSync } from 'node:child_process'
import { reactive } from 'vue'
import { api } from '../api.js'
import { base64ToBytes } from '../utils.js'
import { TOAST_DETAIL_LIMIT, TOAST_TEXT_LIMIT } from '../stores/toasts.js'
import {
  ServerSession,
  CommandError,
  OUTPUT_LIMIT,
  OUTPUT_KEEP,
  OUTPUT_INTERVAL_MS,
  STREAMED_STDERR_KEEP,
  OUTCOME_UNKNOWN,
} from './ServerSession.js'
import { DETECT_SYSTEM_SCRIPT } from './systemInfo.js'

vi.mock('../api.js', () => ({
  api: {
    connect: vi.fn(),
    disconnect: vi.fn(),
    isConnected: vi.fn(),
    exec: vi.fn(),
    execStream: vi.fn(),
    cancelJob: vi.fn(),
    sftpWrite: vi.fn(),
  },
}))

const profile = { id: 'p1', name: 'web-1', host: '10.0.0.5', port: 22, username: 'ann' }
const ok = (stdout = '') => ({ code: 0, stdout, stderr: '' })
const flush = () => new Promise((resolve) => setTimeout(resolve, 0))

// The fake server answers each command by the first rule whose pattern it contains.
function serve(rules) {
  api.exec.mockImplementation(async (_connId, cmd) => {
    for (const [pattern, answer] of rules) {
      if (cmd.includes(pattern)) return typeof answer === 'function' ? answer(cmd) : answer
    }
    return ok()
  })
}
const commandsRun = () => api.exec.mock.calls.map((call) => call[1])

function connectedSession(info = { isRoot: false, home: '/home/ann', fingerprint: 'SHA256:x' }) {
  const session = reactive(new ServerSession(profile))
  session.info = info
  session.status = 'connected'
  return session
}

beforeEach(() => {
  vi.clearAllMocks()
  api.disconnect.mockResolvedValue(null)
  api.cancelJob.mockResolvedValue(null)
  api.sftpWrite.mockResolvedValue(null)
  api.isConnected.mockResolvedValue(true)
  serve([])
})

describe('CommandError', () => {
  it.each([
    [{ code: 1, stdout: 'out', stderr: '  E: Unable to locate package\n' }, 'E: Unable to locate package'],
    [{ code: 1, stdout: ' only stdout \n', stderr: '' }, 'only stdout'],
    [{ code: 1, stdout: 'out', stderr: ' \n ' }, 'out'],
    [{ code: 2, stdout: '', stderr: '' }, 'Command failed with exit code 2'],
    [{ code: -1, stdout: '\n', stderr: '' }, 'Command failed with exit code -1'],
  ])('%j reads %j', (out, message) => {
    const error = new CommandError(out, 'false')
    expect(error).toBeInstanceOf(Error)
    expect(error.message).toBe(message)
    expect(error.out).toBe(out)
    expect(error.cmd).toBe('false')
  })

  // A build that prints megabytes and then fails: the message is its end.
  it('says the last lines of a long output and keeps the output, both bounded', () => {
    const lines = Array.from({ length: 120_000 }, (_, i) => `compiling unit ${i} of the project tree`)
    const stdout = `${lines.join('\n')}\n`
    const error = new CommandError({ code: 2, stdout, stderr: 'make: *** [all] Error 2\n' }, 'make')
    expect(stdout.length).toBeGreaterThan(4_000_000)
    expect(error.message).toBe('make: *** [all] Error 2')
    expect(error.output.length).toBeLessThanOrEqual(TOAST_DETAIL_LIMIT)
    expect(error.output.endsWith('compiling unit 119999 of the project tree\nmake: *** [all] Error 2')).toBe(true)

    const quiet = new CommandError({ code: 1, stdout, stderr: '' }, 'make')
    expect(quiet.message.length).toBeLessThanOrEqual(TOAST_TEXT_LIMIT + 1)
    expect(quiet.message).toMatch(/^…compiling unit \d+ of the project tree\n/)
    expect(quiet.message.endsWith('compiling unit 119999 of the project tree')).toBe(true)
  })
})

describe('exec, run and sudo', () => {
  it('run answers stdout unchanged and sends sudo as a boolean', async () => {
    const session = connectedSession()
    serve([['id -u', ok('1000\n')]])
    await expect(session.run('id -u')).resolves.toBe('1000\n')
    await session.sudo('id -u')
    expect(api.exec.mock.calls).toEqual([
      [session.connId, 'id -u', false, expect.any(String)],
      [session.connId, 'id -u', true, expect.any(String)],
    ])
    // Each under a jobId of its own, by which an action's Cancel stops it.
    expect(api.exec.mock.calls[0][3]).not.toBe(api.exec.mock.calls[1][3])
  })

  it('run throws a CommandError for a non-zero exit code; exec answers it', async () => {
    const session = connectedSession()
    const failed = { code: 2, stdout: '', stderr: '' }
    serve([['ls /nope', failed]])
    await expect(session.exec('ls /nope')).resolves.toEqual(failed)
    const error = await session.run('ls /nope').catch((e) => e)
    expect(error).toBeInstanceOf(CommandError)
    expect(error.message).toBe('Command failed with exit code 2')
    expect(error.cmd).toBe('ls /nope')
  })

  it('passes the core failure on as it is', async () => {
    const session = connectedSession()
    api.exec.mockRejectedValue('Permission denied')
    await expect(session.run('true')).rejects.toBe('Permission denied')
    expect(api.isConnected).not.toHaveBeenCalled()
  })
})

describe('lost connection', () => {
  it.each([
    ['Not connected', false, 'disconnected', 'Connection lost'],
    ['SSH channel error: Socket error', false, 'disconnected', 'Connection lost'],
    ['Session DISCONNECTED', false, 'disconnected', 'Connection lost'],
    ['SendError', false, 'disconnected', 'Connection lost'],
    ['grep: /var/log/x: stream closed', true, 'connected', ''],
  ])('%j with the connection alive = %s leaves %s', async (text, alive, status, error) => {
    const session = connectedSession()
    api.exec.mockRejectedValue(new Error(text))
    api.isConnected.mockResolvedValue(alive)
    await expect(session.exec('uptime')).rejects.toThrow(text)
    await flush()
    expect(api.isConnected).toHaveBeenCalledWith(session.connId)
    expect([session.status, session.error]).toEqual([status, error])
  })

  // The core's own word for a session that ended under the command.
  const ended = 'SSH error: Disconnected: the connection was closed (Socket error: Connection reset by peer)'

  it('marks the tab at once when the core says the session ended', async () => {
    const session = connectedSession()
    api.exec.mockRejectedValue(ended)
    await expect(session.run('sleep 30')).rejects.toBe(ended)
    expect([session.status, session.error]).toEqual(['disconnected', 'Connection lost'])
    expect(api.isConnected).not.toHaveBeenCalled()
  })

  it("says in the task log that a cut command's outcome is unknown", async () => {
    const session = connectedSession()
    api.execStream.mockRejectedValue(ended)
    const record = await session.job('Upgrade packages', 'apt-get -y upgrade')
    expect(record.status).toBe('error')
    expect(record.output).toBe(`\n${ended}\n${OUTCOME_UNKNOWN}\n`)
    expect(session.status).toBe('disconnected')
  })

  it('does not ask about other failures', async () => {
    const session = connectedSession()
    session.markIfDisconnected('Authentication failed')
    await flush()
    expect(api.isConnected).not.toHaveBeenCalled()
    expect(session.status).toBe('connected')
  })
})

describe('connect and system detection', () => {
  const osRelease =
    ['ubuntu', 'debian', 'Ubuntu 24.04 LTS', '24.04', 'noble', 'apt-get', '1', 'web-1', 'x86_64'].join('\n') + '\n'

  it('stores the answer, connects and detects the system', async () => {
    const session = reactive(new ServerSession(profile))
    const info = { isRoot: true, home: '/root', fingerprint: 'SHA256:abc' }
    api.connect.mockResolvedValue(info)
    serve([[DETECT_SYSTEM_SCRIPT, ok(osRelease)]])
    await session.connect()
    expect(api.connect).toHaveBeenCalledWith(session.connId, 'p1')
    expect(session.status).toBe('connected')
    expect(session.info).toEqual(info)
    expect(session.isRoot).toBe(true)
    expect(session.sys).toEqual({
      osId: 'ubuntu',
      osLike: 'debian',
      osName: 'Ubuntu 24.04 LTS',
      versionId: '24.04',
      codename: 'noble',
      pkg: 'apt',
      systemd: true,
      hostname: 'web-1',
      arch: 'x86_64',
    })
    expect([session.isDebian, session.isRhel]).toEqual([true, false])
  })

  it('a bare system without os-release or package manager reads as Linux with no pkg', async () => {
    const session = connectedSession()
    serve([[DETECT_SYSTEM_SCRIPT, ok('\n\n\n\n\n\n0\nbox\n')]])
    await session.detectSystem()
    expect(session.sys).toMatchObject({ osName: 'Linux', pkg: null, systemd: false, hostname: 'box', arch: '' })
    expect(String(session.installCmd(['curl']))).toBe('echo "No supported package manager found" >&2; exit 1')
  })

  it('a failed detection keeps the earlier system', async () => {
    const session = reactive(new ServerSession(profile))
    session.sys = { osName: 'Debian', pkg: 'apt' }
    api.connect.mockResolvedValue({ isRoot: false, home: '/home/ann', fingerprint: 'f' })
    api.exec.mockRejectedValue(new Error('channel open failed'))
    await session.connect()
    expect(session.status).toBe('connected')
    expect(session.sys).toEqual({ osName: 'Debian', pkg: 'apt' })
  })

  it('a failed connect sets the error and throws it on', async () => {
    const session = reactive(new ServerSession(profile))
    api.connect.mockRejectedValue('Authentication failed')
    await expect(session.connect()).rejects.toBe('Authentication failed')
    expect([session.status, session.error, session.info]).toEqual(['error', 'Authentication failed', null])
  })

  it('a connect that ends after the tab was closed disconnects again', async () => {
    const session = reactive(new ServerSession(profile))
    let answer
    api.connect.mockReturnValue(new Promise((resolve) => (answer = resolve)))
    const connecting = session.connect()
    await session.close()
    answer({ isRoot: false, home: '/home/ann', fingerprint: 'f' })
    await connecting
    expect(api.disconnect).toHaveBeenCalledTimes(2)
    expect(session.status).toBe('disconnected')
    expect(api.exec).not.toHaveBeenCalled()
  })

  it('disconnect ignores a failure and marks the tab disconnected', async () => {
    const session = connectedSession()
    api.disconnect.mockRejectedValue('Not connected')
    await session.disconnect()
    expect(session.status).toBe('disconnected')
  })
})

describe('job', () => {
  const encode = (text) => new TextEncoder().encode(text)

  it('streams decoded output into a record shown first and opened', async () => {
    const session = connectedSession()
    session.jobs.push({ id: 'older' })
    api.execStream.mockImplementation(async (_c, _j, _cmd, _sudo, onData) => {
      const bytes = encode('größe ok\n')
      onData(bytes.slice(0, 3)) // cuts the ö in half
      onData(bytes.slice(3))
      return 0
    })
    const record = await session.job('Update packages', 'apt-get update', { sudo: 1 })
    const call = api.execStream.mock.calls[0]
    expect(call.slice(0, 4)).toEqual([session.connId, record.id, 'apt-get update', true])
    expect(record).toMatchObject({ title: 'Update packages', output: 'größe ok\n', status: 'success', code: 0 })
    expect(session.jobs[0].id).toBe(record.id)
    expect(session.activeJobId).toBe(record.id)
  })

  it.each([
    ['a non-zero exit', () => Promise.resolve(3), { status: 'error', code: 3, output: 'x' }],
    [
      'a cancellation',
      () => Promise.reject('Cancelled'),
      { status: 'cancelled', code: null, output: 'x\nCancelled\n' },
    ],
    [
      'a failure',
      () => Promise.reject(new Error('Sudo password incorrect')),
      { status: 'error', code: null, output: 'x\nSudo password incorrect\n' },
    ],
  ])('records %s', async (_what, answer, expected) => {
    const session = connectedSession()
    api.execStream.mockImplementation(async (_c, _j, _cmd, _sudo, onData) => {
      onData(encode('x'))
      return answer()
    })
    const record = await session.job('Task', 'cmd', { show: false })
    expect(record).toMatchObject(expected)
    expect(session.activeJobId).toBe(null)
  })

  it('keeps only the last 1,500,000 characters once output passes 2,000,000', async () => {
    const session = connectedSession()
    const chunk = 'a'.repeat(999_999) + '\n'
    api.execStream.mockImplementation(async (_c, _j, _cmd, _sudo, onData) => {
      onData(encode(chunk))
      onData(encode(chunk))
      await new Promise((resolve) => setTimeout(resolve, OUTPUT_INTERVAL_MS + 50))
      expect(session.jobs[0].output.length).toBe(OUTPUT_LIMIT)
      onData(encode('tail'))
      return 0
    })
    const record = await session.job('Big', 'yes')
    expect(record.output.length).toBe(OUTPUT_KEEP)
    expect(record.output.endsWith('a\ntail')).toBe(true)
  })

  it('acknowledges each chunk at once with no frame drawn, and adds what came within an interval together', async () => {
    // A hidden window draws no frames: none ever comes here.
    vi.stubGlobal('requestAnimationFrame', () => 0)
    vi.useFakeTimers()
    try {
      const session = connectedSession()
      let feed
      api.execStream.mockImplementation(
        (_c, _j, _cmd, _sudo, onData) =>
          new Promise((resolve) => {
            feed = { onData, resolve }
          }),
      )
      const ended = session.job('Hidden', 'yes')
      // Several MiB, far past the core's window: nothing is held back.
      const chunk = encode('x'.repeat(1023) + '\n')
      for (let i = 0; i < 6 * 1024; i++) expect(feed.onData(chunk)).toBeUndefined()
      expect(session.jobs[0].output).toBe('')
      await vi.advanceTimersByTimeAsync(OUTPUT_INTERVAL_MS)
      // Only the log's tail was held meanwhile.
      expect(session.jobs[0].output.length).toBeGreaterThanOrEqual(OUTPUT_KEEP)
      expect(session.jobs[0].output.length).toBeLessThanOrEqual(OUTPUT_LIMIT)
      feed.onData(encode('end'))
      feed.resolve(0)
      const record = await ended
      expect(record.output.endsWith('x\nend')).toBe(true)
      expect(record.status).toBe('success')
    } finally {
      vi.useRealTimers()
      vi.unstubAllGlobals()
    }
  })

  it('a lost connection during a task marks the tab', async () => {
    const session = connectedSession()
    api.execStream.mockRejectedValue('Not connected')
    api.isConnected.mockResolvedValue(false)
    await session.job('Task', 'cmd')
    await flush()
    expect(session.status).toBe('disconnected')
  })
})

describe('execStreamed', () => {
  const encode = (text) => new TextEncoder().encode(text)
  // The core's streamed run as the core does it: stdout and stderr as one
  // stream, fed here piece by piece; answers the exit code.
  const feeding = (pieces, code = 0) =>
    api.execStream.mockImplementation(async (_c, _j, _cmd, _sudo, onData) => {
      for (const piece of pieces) await onData(typeof piece === 'string' ? encode(piece) : piece)
      return code
    })
  const collect = async (session, options) => {
    const pieces = []
    const out = await session.execStreamed('cmd', (text) => void pieces.push(text), options)
    return { ...out, stdout: pieces.join(''), pieces }
  }

  it('hands on the stdout after its mark, whatever came before it and wherever the pieces are cut', async () => {
    const session = connectedSession()
    const text = encode('größe\0tolvanrik:stderr is only a name')
    feeding(['sudo: unable to resolve host box\n\0tolvan', 'rik:stdout\0', text.slice(0, 3), text.slice(3)])
    const out = await collect(session, { sudo: 1 })
    expect(out).toMatchObject({ code: 0, stderr: '', stdout: 'größe\0tolvanrik:stderr is only a name' })
    expect(out.pieces[0]).toBe('gr')
    expect(api.execStream.mock.calls[0].slice(0, 2)).toEqual([session.connId, expect.any(String)])
    expect(api.execStream.mock.calls[0][3]).toBe(true)
    expect(session.taskEnds.size).toBe(0)
  })

  it.each([
    [
      'the stderr after the last mark',
      ['\0tolvanrik:stdout\0a\0tolvanrik:stderr\0b\0tolvanrik:std', 'err\0No such file'],
      'No such file',
    ],
    [
      'the text that came instead of the command, with the hint for sudo',
      ['sudo: a password is required\n'],
      'sudo: a password is required\n\nThis action needs sudo. Set the sudo password in the server settings.',
    ],
    ['nothing when a command printed no stderr', ['\0tolvanrik:stdout\0partial'], ''],
  ])('a failure gives %s', async (_what, pieces, stderr) => {
    const session = connectedSession()
    feeding(pieces, 2)
    expect(await collect(session)).toMatchObject({ code: 2, stderr })
  })

  it('keeps the end of a long stderr only', async () => {
    const session = connectedSession()
    feeding(['\0tolvanrik:stdout\0\0tolvanrik:stderr\0', 'x'.repeat(STREAMED_STDERR_KEEP), 'end'], 1)
    const { stderr } = await collect(session)
    expect(stderr.length).toBe(STREAMED_STDERR_KEEP)
    expect(stderr.endsWith('xend')).toBe(true)
  })

  it('holds each piece back until the one before is consumed, and acknowledges it once it is', async () => {
    const session = connectedSession()
    const log = []
    let acknowledged
    api.execStream.mockImplementation(async (_c, _j, _cmd, _sudo, onData) => {
      onData(encode('\0tolvanrik:stdout\0one'))
      acknowledged = onData(encode('two'))
      acknowledged.then(() => log.push('acknowledged two'))
      return 0
    })
    const slow = (text) => new Promise((resolve) => setTimeout(() => resolve(log.push(text)), text === 'one' ? 20 : 0))
    await session.execStreamed('cmd', slow)
    expect(log).toEqual(['one', 'two', 'acknowledged two'])
  })

  it('an abort cancels the command and hands on nothing more', async () => {
    const session = connectedSession()
    const controller = new AbortController()
    let feed
    api.execStream.mockImplementation(
      (_c, jobId, _cmd, _sudo, onData) =>
        new Promise((resolve, reject) => {
          feed = { jobId, onData, reject }
        }),
    )
    api.cancelJob.mockImplementation(async () => feed.reject('Cancelled'))
    const pieces = []
    const ended = session.execStreamed('cmd', (text) => void pieces.push(text), { signal: controller.signal })
    await flush()
    feed.onData(encode('\0tolvanrik:stdout\0first'))
    await flush()
    controller.abort()
    feed.onData(encode('second'))
    await expect(ended).rejects.toBe('Cancelled')
    expect(api.cancelJob).toHaveBeenCalledWith(feed.jobId)
    expect(pieces).toEqual(['first'])
    await expect(session.execStreamed('cmd', () => {}, { signal: controller.signal })).rejects.toThrow('Cancelled')
    expect(api.execStream).toHaveBeenCalledTimes(1)
  })

  // The command as the server's shell runs it, its stdout and stderr fed
  // to the page as they come out of the pipes.
  const shells = ['dash', 'bash'].filter((shell) => spawnSync(shell, ['-c', 'true']).status === 0)
  describe.each(shells)('run by %s', (shell) => {
    const throughShell = (before = '') =>
      api.execStream.mockImplementation(
        (_c, _j, cmd, _sudo, onData) =>
          new Promise((resolve) => {
            if (before) onData(encode(before))
            const child = spawn(shell, ['-c', cmd])
            child.stdout.on('data', (chunk) => onData(new Uint8Array(chunk)))
            child.stderr.on('data', (chunk) => onData(new Uint8Array(chunk)))
            child.on('close', (code) => resolve(code))
          }),
      )

    it.each([
      [
        'keeps stderr out of the stdout of a success',
        "printf 'a\\0b'; echo warning >&2; printf 'c\\n'",
        0,
        'a\0bc\n',
        '',
      ],
      ['gives the stderr of a failure', "printf out; printf 'no\\0such\\n' >&2; exit 3", 3, /^out/, 'nosuch'],
      [
        'is not misled by marks in stdout',
        "printf '\\0tolvanrik:stdout\\0\\0tolvanrik:stderr\\0'; echo real >&2; exit 1",
        1,
        /^\0tolvanrik:stdout\0/,
        'real',
      ],
      [
        'passes marks in stdout on as they are',
        "printf '\\0tolvanrik:stdout\\0\\0tolvanrik:stderr\\0x'",
        0,
        '\0tolvanrik:stdout\0\0tolvanrik:stderr\0x',
        '',
      ],
      ['runs a command that ends in a comment', "printf 'x' # the end", 0, 'x', ''],
    ])('%s', async (_what, cmd, code, stdout, stderr) => {
      const session = connectedSession()
      throughShell('sudo: unable to resolve host box\n')
      const pieces = []
      const out = await session.execStreamed(cmd, (text) => void pieces.push(text))
      expect(out).toEqual({ code, stderr })
      if (typeof stdout === 'string') expect(pieces.join('')).toBe(stdout)
      else expect(pieces.join('')).toMatch(stdout)
    })
  })
})

describe('close', () => {
  it('cancels each running task and waits for it to end before disconnecting', async () => {
    const session = connectedSession()
    const order = []
    const ends = {}
    api.execStream.mockImplementation((_c, jobId, cmd) =>
      cmd === 'true' ? Promise.resolve(0) : new Promise((_resolve, reject) => (ends[jobId] = reject)),
    )
    api.cancelJob.mockImplementation(async (jobId) => {
      order.push(`cancel ${jobId}`)
      setTimeout(() => ends[jobId]('Cancelled'), 10)
    })
    api.disconnect.mockImplementation(async () => order.push('disconnect'))
    const first = session.job('One', 'sleep 100')
    const second = session.job('Two', 'sleep 100')
    await session.job('Done', 'true')
    await session.close()
    const [a, b] = await Promise.all([first, second])
    expect(order).toEqual([`cancel ${a.id}`, `cancel ${b.id}`, 'disconnect'])
    expect([a.status, b.status]).toEqual(['cancelled', 'cancelled'])
    expect(session.status).toBe('disconnected')
  })

  it('gives up waiting on a task that does not end and disconnects anyway', async () => {
    vi.useFakeTimers()
    try {
      const session = connectedSession()
      api.execStream.mockReturnValue(new Promise(() => {}))
      session.job('Stuck', 'sleep 100')
      const closed = session.close()
      await vi.advanceTimersByTimeAsync(4999)
      expect(api.disconnect).not.toHaveBeenCalled()
      await vi.advanceTimersByTimeAsync(1)
      await closed
      expect(api.disconnect).toHaveBeenCalledWith(session.connId)
    } finally {
      vi.useRealTimers()
    }
  })
})

describe('privateDir', () => {
  it.each([
    ['a normal home', { isRoot: false, home: '/home/ann/' }, '/home/ann/.cache/tolvanrik'],
    ['root whose home is /', { isRoot: true, home: '/' }, '/.cache/tolvanrik'],
  ])('%s gets a directory under it', async (_what, info, path) => {
    const session = connectedSession(info)
    await expect(session.privateDir()).resolves.toBe(path)
    expect(commandsRun()).toEqual([`mkdir -p '${path}' && chmod 700 '${path}'`])
    await session.privateDir()
    expect(api.exec).toHaveBeenCalledTimes(1)
  })

  it.each([
    ['an account whose home is /', { isRoot: false, home: '/' }],
    ['a login without a home', { isRoot: false, home: '' }],
  ])('%s gets a fresh mktemp directory, never a fixed path in /tmp', async (_what, info) => {
    const session = connectedSession(info)
    serve([['mktemp -d', ok('/tmp/tmp.Qx81zKp2\n')]])
    await expect(session.privateDir()).resolves.toBe('/tmp/tmp.Qx81zKp2')
    await expect(session.privateDir()).resolves.toBe('/tmp/tmp.Qx81zKp2')
    expect(commandsRun()).toEqual(['mktemp -d'])
  })

  it('two callers at once share one new directory', async () => {
    const session = connectedSession({ isRoot: false, home: '/' })
    let n = 0
    serve([['mktemp -d', () => ok(`/tmp/tmp.${++n}\n`)]])
    await expect(Promise.all([session.privateDir(), session.privateDir()])).resolves.toEqual([
      '/tmp/tmp.1',
      '/tmp/tmp.1',
    ])
    expect(commandsRun()).toEqual(['mktemp -d'])
  })

  it('stores nothing when the directory cannot be made', async () => {
    const session = connectedSession()
    serve([['mkdir', { code: 1, stdout: '', stderr: 'mkdir: Permission denied' }]])
    await expect(session.privateDir()).rejects.toThrow('mkdir: Permission denied')
    expect(session.privDir).toBe(null)
  })

  it('privateTemp names a new file in it without creating anything', async () => {
    const session = connectedSession()
    session.privDir = '/home/ann/.cache/tolvanrik'
    const path = await session.privateTemp()
    expect(path).toMatch(/^\/home\/ann\/\.cache\/tolvanrik\/[0-9a-f-]{36}$/)
    expect(api.exec).not.toHaveBeenCalled()
  })
})

describe('withTempFiles', () => {
  const dir = '/home/ann/.cache/tolvanrik'
  const safe = ok('1000 700\n1000\n')

  it('writes each text to a private file, hands over the paths and removes them after', async () => {
    const session = connectedSession()
    session.privDir = dir
    serve([['stat -c', safe]])
    const result = await session.withTempFiles(['[client]\npassword=s3cr€t\n', 'second'], async (paths) => {
      expect(paths).toHaveLength(2)
      for (const path of paths) expect(path.startsWith(`${dir}/`)).toBe(true)
      return 'done'
    })
    expect(result).toBe('done')
    const [first, second] = api.sftpWrite.mock.calls
    expect(new TextDecoder().decode(base64ToBytes(first[2]))).toBe('[client]\npassword=s3cr€t\n')
    expect(new TextDecoder().decode(base64ToBytes(second[2]))).toBe('second')
    const quoted = `'${first[1]}' '${second[1]}'`
    await flush()
    expect(commandsRun().slice(1)).toEqual([`chmod 600 -- ${quoted}`, `rm -f -- ${quoted}`])
  })

  it('removes the files when the work fails', async () => {
    const session = connectedSession()
    session.privDir = dir
    serve([['stat -c', safe]])
    await expect(session.withTempFiles(['x'], () => Promise.reject(new Error('boom')))).rejects.toThrow('boom')
    await flush()
    expect(commandsRun().at(-1)).toMatch(/^rm -f -- '/)
  })

  it('with an empty list runs fn with no files, no check and no chmod', async () => {
    const session = connectedSession()
    session.privDir = dir
    await expect(session.withTempFiles([], async (paths) => paths)).resolves.toEqual([])
    await flush()
    expect(api.exec).not.toHaveBeenCalled()
    expect(api.sftpWrite).not.toHaveBeenCalled()
  })

  it.each([
    ['owned by another account', ok('0 700\n1000\n'), 'belongs to the account with uid 0, not to the login user'],
    ['open to others', ok('1000 755\n1000\n'), 'has mode 755, not 700'],
    ['a symbolic link', ok('link\n'), 'is not a plain directory'],
    ['not a directory', ok('other\n'), 'is not a plain directory'],
  ])('refuses a private directory %s and writes no secret', async (_what, answer, why) => {
    const session = connectedSession()
    session.privDir = dir
    serve([['stat -c', answer]])
    const fn = vi.fn()
    await expect(session.withTempFiles(['secret'], fn)).rejects.toThrow(
      `The private directory ${dir} ${why}; secret files are not written there.`,
    )
    expect(api.sftpWrite).not.toHaveBeenCalled()
    expect(fn).not.toHaveBeenCalled()
  })

  it('makes the directory again when it has vanished', async () => {
    const session = connectedSession({ isRoot: false, home: '/' })
    session.privDir = '/tmp/tmp.old'
    let checks = 0
    serve([
      ['stat -c', () => (checks++ === 0 ? ok('missing\n') : safe)],
      ['mktemp -d', ok('/tmp/tmp.new\n')],
    ])
    await session.withTempFiles(['s'], async () => {})
    expect(session.privDir).toBe('/tmp/tmp.new')
    expect(api.sftpWrite.mock.calls[0][1].startsWith('/tmp/tmp.new/')).toBe(true)
  })
})

describe('navigation', () => {
  it('navigate sets the module and its parameters and remembers the visit', () => {
    const session = reactive(new ServerSession(profile))
    session.navigate('files', { path: '/etc' })
    expect([session.module, session.navParams, [...session.visited]]).toEqual([
      'files',
      { path: '/etc', module: 'files' },
      ['overview', 'files'],
    ])
    session.navigate('overview')
    expect(session.navParams).toBe(null)
  })

  it('openTerminal queues the request and shows the terminal', () => {
    const session = reactive(new ServerSession(profile))
    session.openTerminal('Logs', 'journalctl -f')
    expect(session.pendingTerminals).toEqual([{ title: 'Logs', command: 'journalctl -f' }])
    expect(session.module).toBe('terminal')
  })
})
