// One server tab: its profile, connection state, detected system and task list,
// and the methods through which every module talks to the server.
import { reactive, markRaw } from 'vue'
import { api } from '../api.js'
import { newId, errorText, bytesToBase64 } from '../utils.js'
import { sh } from '../shell.js'
import { CommandError } from './CommandError.js'
import { DETECT_SYSTEM_SCRIPT, parseSystemInfo } from './systemInfo.js'
import { installCommand, removeCommand, serviceCommand, serviceStatusSnippet } from './commands.js'
import {
  homePrivateDir,
  createDirCommand,
  MAKE_TEMP_DIR_COMMAND,
  parseTempDir,
  checkDirCommand,
  judgeDirCheck,
} from './privateDir.js'
import { delay } from './delay.js'
import { commandEnded, commandStarted } from './runningCommands.js'

export { CommandError }

const LOST_CONNECTION = /Not connected|channel|Disconnected|SendError|closed/i
// The core's word for a session that ended under a call.
const SESSION_ENDED = /\bDisconnected: /

// What a task log says when its connection ended before its command did.
export const OUTCOME_UNKNOWN =
  'The connection was lost while the command ran: whether it finished on the server is unknown.'

// A task log keeps its tail: past the limit it is cut back to the last part.
export const OUTPUT_LIMIT = 2_000_000
export const OUTPUT_KEEP = 1_500_000

// A flood's output is added at most this often: each addition copies the
// whole log and lays out what it added.
export const OUTPUT_INTERVAL_MS = 250

// How long closing a tab waits for cancelled tasks to end before it cuts the
// connection; the cancellation needs the connection to reach the server.
export const CANCEL_WAIT_MS = 5000

const utf8 = new TextEncoder()

// A streamed command's output is one stream, its stderr within its stdout.
// The command runs with its stderr kept aside by the shell: its stdout
// follows a mark, so that what comes before it (a message of sudo or of the
// login) is left out, and after a failure the stderr follows another. Names
// of files hold no NUL, and the shell drops NULs from what it keeps.
const STDOUT_MARK = '\0tolvanrik:stdout\0'
const STDERR_MARK = '\0tolvanrik:stderr\0'
// What is kept of the stderr of a failed command, its end.
export const STREAMED_STDERR_KEEP = 64 * 1024

const streamedCommand = (cmd) =>
  `printf '\\0tolvanrik:stdout\\0'; { { err=$( { ${cmd}\n} 2>&1 >&3 3>&-); code=$?; } 2>/dev/null; } 3>&1; ` +
  `if [ "$code" -ne 0 ]; then printf '\\0tolvanrik:stderr\\0%s' "$err"; fi; exit "$code"`

// The same words as the core adds to a refused sudo of a command run whole.
const SUDO_HINT = 'This action needs sudo. Set the sudo password in the server settings.'

// Reads a streamed command's output: hands on the text after the stdout
// mark, and keeps what follows the last stderr mark (or, when the command
// never started, the text that came instead) for a failure's message.
class StreamedOutput {
  constructor() {
    this.decoder = new TextDecoder()
    this.started = false
    this.before = ''
    // The text since the last stderr mark, or null while none came; the end
    // of the text handed on, where a mark may begin.
    this.afterMark = null
    this.carry = ''
  }

  take(bytes) {
    return this.text(this.decoder.decode(bytes, { stream: true }))
  }

  end() {
    return this.text(this.decoder.decode())
  }

  text(piece) {
    if (!this.started) {
      this.before += piece
      const at = this.before.indexOf(STDOUT_MARK)
      if (at === -1) {
        this.before = this.before.slice(-STREAMED_STDERR_KEEP)
        return ''
      }
      this.started = true
      piece = this.before.slice(at + STDOUT_MARK.length)
      this.before = ''
    }
    if (!piece) return ''
    const seen = this.carry + piece
    const mark = seen.lastIndexOf(STDERR_MARK)
    if (mark !== -1) this.afterMark = seen.slice(mark + STDERR_MARK.length)
    else if (this.afterMark !== null) this.afterMark += piece
    if (this.afterMark !== null) this.afterMark = this.afterMark.slice(-STREAMED_STDERR_KEEP)
    this.carry = seen.slice(-(STDERR_MARK.length - 1))
    return piece
  }

  stderr() {
    const text = this.started ? (this.afterMark ?? '') : this.before
    return /sudo: a password is required/.test(text) ? `${text}\n${SUDO_HINT}` : text
  }
}

export class ServerSession {
  constructor(profile) {
    this.profile = profile
    this.kind = 'server'
    this.id = newId()
    this.connId = newId()
    this.status = 'idle'
    this.error = ''
    // The host-key problem a question is waiting on, or null.
    this.hostKeyQuestion = null
    this.info = null
    this.sys = null
    this.module = 'overview'
    this.visited = new Set(['overview'])
    this.navParams = null
    this.jobs = []
    this.activeJobId = null
    this.pendingTerminals = []
    this.privDir = null
    // Bookkeeping that no view renders: the end of each running task, and a
    // private directory being made.
    this.taskEnds = markRaw(new Map())
    // The transfer lists of the tab's pages (their records: files/transfers.js).
    this.transferLists = markRaw(new Set())
    this.privDirPending = null
    this.closed = false
  }

  get title() {
    return this.profile.name
  }
  get isRoot() {
    return Boolean(this.info?.isRoot)
  }
  get pkg() {
    return this.sys?.pkg ?? null
  }
  get isDebian() {
    return this.pkg === 'apt'
  }
  get isRhel() {
    return this.pkg === 'dnf' || this.pkg === 'yum'
  }

  async connect() {
    this.status = 'connecting'
    this.error = ''
    let info
    try {
      info = await api.connect(this.connId, this.profile.id)
    } catch (error) {
      this.status = 'error'
      this.error = errorText(error)
      throw error
    }
    // A tab closed while it was connecting must not leave its connection behind.
    if (this.closed) {
      await this.disconnect()
      return
    }
    this.info = info
    this.status = 'connected'
    try {
      await this.detectSystem()
    } catch {
      // The modules work with what was detected before, if anything.
    }
  }

  async disconnect() {
    try {
      await api.disconnect(this.connId)
    } catch {
      // Already gone is as good as closed.
    }
    this.status = 'disconnected'
  }

  trackTransfers(list) {
    this.transferLists.add(list)
  }

  get runningTasks() {
    return this.jobs.filter((job) => job.status === 'running').length
  }

  runningTransferRecords() {
    return [...this.transferLists].flatMap((list) => list.filter((record) => record.status === 'running'))
  }

  get runningTransfers() {
    return this.runningTransferRecords().length
  }

  // Cancels every running task and transfer, lets the cancellations reach the
  // server (a transfer removes its partial file there), then disconnects: a
  // disconnect alone leaves the remote commands running and the partial
  // files behind.
  async close() {
    this.closed = true
    const running = [...this.taskEnds.keys()]
    const transfers = this.runningTransferRecords()
    for (const record of transfers) record.cancelRequested = true
    await Promise.allSettled([...running, ...transfers.map((record) => record.id)].map((id) => api.cancelJob(id)))
    if (running.length || transfers.length)
      await Promise.race([
        Promise.allSettled([...this.taskEnds.values(), this.transfersEnded(transfers)]),
        delay(CANCEL_WAIT_MS),
      ])
    await this.disconnect()
  }

  // Settles once none of `records` is running any more, or after CANCEL_WAIT_MS.
  transfersEnded(records) {
    const until = Date.now() + CANCEL_WAIT_MS
    return new Promise((resolve) => {
      const check = () => {
        if (records.every((record) => record.status !== 'running') || Date.now() >= until) resolve()
        else setTimeout(check, 50)
      }
      check()
    })
  }

  async detectSystem() {
    this.sys = parseSystemInfo(await this.run(DETECT_SYSTEM_SCRIPT))
  }

  markIfDisconnected(error) {
    const text = errorText(error)
    if (!LOST_CONNECTION.test(text)) return
    // The session's end, said by the core: no need to ask.
    if (SESSION_ENDED.test(text)) {
      this.markLost()
      return
    }
    api.isConnected(this.connId).then(
      (connected) => {
        if (connected === false) this.markLost()
      },
      () => {},
    )
  }

  markLost() {
    this.status = 'disconnected'
    this.error = 'Connection lost'
  }

  // Each command runs under a jobId of its own, so that an action that does
  // not settle can be cancelled on the server (runningCommands.js).
  async exec(cmd, options = {}) {
    const jobId = newId()
    commandStarted(jobId, this.connId)
    try {
      return await api.exec(this.connId, String(cmd), Boolean(options.sudo), jobId)
    } catch (error) {
      this.markIfDisconnected(error)
      throw error
    } finally {
      commandEnded(jobId)
    }
  }

  async run(cmd, options = {}) {
    const out = await this.exec(cmd, options)
    if (out.code !== 0) throw new CommandError(out, cmd)
    return out.stdout
  }

  sudo(cmd) {
    return this.run(cmd, { sudo: true })
  }

  // Runs `cmd` with its standard output handed to `onStdout` as text while it
  // arrives, a piece at a time; answers { code, stderr } once it has ended.
  // For output too large to come as one reply: a reply is one script in the
  // page, parsed whole in one task, where a stream comes in pieces of the
  // core's window. A promise from `onStdout` holds the next piece back until
  // it settles, and through the core's window the server's output too.
  // After a non-zero exit, the text handed on may end with other text: only
  // the code and stderr count then. An abort of `signal` cancels the command
  // (answering "Cancelled") and hands on nothing more.
  async execStreamed(cmd, onStdout, { sudo = false, signal } = {}) {
    if (signal?.aborted) throw new Error('Cancelled')
    const id = newId()
    const output = new StreamedOutput()
    let handing = Promise.resolve()
    const take = (bytes) => {
      if (signal?.aborted) return
      const text = output.take(bytes)
      if (!text) return handing
      handing = handing.then(() => (signal?.aborted ? undefined : onStdout(text)))
      return handing
    }
    const cancel = () => api.cancelJob(id).catch(() => {})
    signal?.addEventListener('abort', cancel)
    commandStarted(id)
    const ended = (async () => {
      try {
        const code = await api.execStream(this.connId, id, streamedCommand(cmd), Boolean(sudo), take)
        const rest = output.end()
        if (rest) handing = handing.then(() => (signal?.aborted ? undefined : onStdout(rest)))
        await handing
        if (signal?.aborted) throw new Error('Cancelled')
        return { code, stderr: code === 0 ? '' : output.stderr() }
      } catch (error) {
        this.markIfDisconnected(error)
        throw error
      } finally {
        signal?.removeEventListener('abort', cancel)
        commandEnded(id)
        this.taskEnds.delete(id)
      }
    })()
    this.taskEnds.set(
      id,
      ended.catch(() => {}),
    )
    return ended
  }

  // Runs a streamed task; answers its record once it has ended, never throws.
  job(title, cmd, options = {}) {
    const record = reactive({ id: newId(), title, output: '', status: 'running', code: null, startedAt: Date.now() })
    this.jobs.unshift(record)
    if (options.show !== false) this.activeJobId = record.id

    const decoder = new TextDecoder()
    const append = (text) => {
      const output = record.output + text
      record.output = output.length > OUTPUT_LIMIT ? output.slice(-OUTPUT_KEEP) : output
    }

    // What arrives within an interval is added to the output at once, so
    // that a flood lays the log out a few times a second, not once a chunk.
    // Output counts as consumed once it is held here: the core holds a
    // command back until its output is consumed, and a hidden window draws
    // no frames, so nothing here waits for one. What waits is bounded by the
    // log's own limit.
    let pending = ''
    let timer = null
    const flush = () => {
      clearTimeout(timer)
      timer = null
      if (pending) append(pending)
      pending = ''
    }
    const take = (bytes) => {
      pending += decoder.decode(bytes, { stream: true })
      if (pending.length > OUTPUT_LIMIT) pending = pending.slice(-OUTPUT_KEEP)
      timer ??= setTimeout(flush, OUTPUT_INTERVAL_MS)
    }

    const ended = (async () => {
      try {
        const code = await api.execStream(this.connId, record.id, String(cmd), Boolean(options.sudo), take)
        flush()
        append(decoder.decode())
        record.code = code
        record.status = code === 0 ? 'success' : 'error'
      } catch (error) {
        flush()
        const text = errorText(error)
        record.status = text === 'Cancelled' ? 'cancelled' : 'error'
        append(`\n${text}\n`)
        if (SESSION_ENDED.test(text)) append(`${OUTCOME_UNKNOWN}\n`)
        this.markIfDisconnected(error)
      } finally {
        this.taskEnds.delete(record.id)
      }
      return record
    })()
    this.taskEnds.set(record.id, ended)
    return ended
  }

  cancelJob(id) {
    api.cancelJob(id).catch(() => {})
  }

  privateDir() {
    if (this.privDir) return Promise.resolve(this.privDir)
    if (!this.privDirPending) {
      this.privDirPending = this.makePrivateDir().finally(() => {
        this.privDirPending = null
      })
    }
    return this.privDirPending
  }

  async makePrivateDir() {
    let path = homePrivateDir(this.info)
    if (path) await this.run(createDirCommand(path))
    else path = parseTempDir(await this.run(MAKE_TEMP_DIR_COMMAND))
    this.privDir = path
    return path
  }

  // The directory must be ours alone before a secret goes into it. One that
  // vanished (a reboot clears /tmp) is made again.
  async checkedPrivateDir() {
    const dir = await this.privateDir()
    if (judgeDirCheck(dir, await this.run(checkDirCommand(dir))) === 'ok') return dir
    this.privDir = null
    const fresh = await this.privateDir()
    judgeDirCheck(fresh, await this.run(checkDirCommand(fresh)))
    return fresh
  }

  async privateTemp() {
    return `${await this.privateDir()}/${newId()}`
  }

  async withTempFiles(contents, fn) {
    const dir = contents.length ? await this.checkedPrivateDir() : await this.privateDir()
    const paths = contents.map(() => `${dir}/${newId()}`)
    try {
      for (let i = 0; i < contents.length; i++) {
        await api.sftpWrite(this.connId, paths[i], bytesToBase64(utf8.encode(contents[i])))
      }
      if (paths.length) await this.run(sh`chmod 600 -- ${paths}`)
      return await fn(paths)
    } finally {
      if (paths.length) this.run(sh`rm -f -- ${paths}`).catch(() => {})
    }
  }

  navigate(module, params) {
    this.navParams = params ? { ...params, module } : null
    this.module = module
    this.visited.add(module)
  }

  openTerminal(title, command) {
    this.pendingTerminals.push({ title, command })
    this.navigate('terminal')
  }

  installCmd(packages) {
    return installCommand(this.pkg, packages)
  }
  removeCmd(packages) {
    return removeCommand(this.pkg, packages)
  }
  serviceCmd(name, action) {
    return serviceCommand(Boolean(this.sys?.systemd), name, action)
  }
  serviceStatusSnippet(name) {
    return serviceStatusSnippet(Boolean(this.sys?.systemd), name)
  }
}
