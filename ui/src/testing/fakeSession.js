// For page tests: a server session whose answers are scripted by command, and
// that records what the page sent. Commands are keyed by the same constants
// and builders the page uses (`session.answer(readCommand('me', true), ...)`),
// so a test breaks when the page sends anything else; a command with no answer
// fails loudly instead of answering ''.
//
//   const session = fakeSession({ username: 'me' })
//   session.answer(PROBE_COMMAND, 'yes\n')                  // stdout, exit 0
//   session.answer(LIST_COMMAND, { code: 1, stderr: 'no' }) // a full result
//   session.answer((command) => command.startsWith('crontab -'), () => gate)
//   session.sent      // [{ command, sudo, via: 'exec' | 'job', title }]
//   session.files     // what withTempFiles was given, a list per call
//
// Keys: a command (compared as text), a RegExp or a predicate on the text.
// Answers: text, { code, stdout, stderr }, an Error (thrown), or a function
// of (command, options) answering one of those, or a promise of one. A later
// answer for the same command wins; `{ times: 1 }` answers only once.
import { reactive } from 'vue'
import { CommandError } from '../session/CommandError.js'
import { installCommand, removeCommand, serviceCommand, serviceStatusSnippet } from '../session/commands.js'

export function fakeSession({ username = 'me', pkg = 'apt', systemd = true, os = 'debian', home, isRoot } = {}) {
  const script = []
  const sent = []
  const unanswered = []
  const files = []
  const navigated = []

  function matches(key, text) {
    if (key instanceof RegExp) return key.test(text)
    if (typeof key === 'function') return key(text)
    return String(key) === text
  }

  async function reply(text, options) {
    const at = script.findLastIndex((line) => line.times !== 0 && matches(line.key, text))
    if (at < 0) {
      unanswered.push(text)
      throw new Error(`No answer scripted for: ${text}`)
    }
    const line = script[at]
    if (line.times > 0) line.times--
    let answer = line.answer
    if (typeof answer === 'function') answer = await answer(text, options)
    if (answer instanceof Error) throw answer
    if (typeof answer === 'string' || answer === undefined) return { code: 0, stdout: answer ?? '', stderr: '' }
    return { code: 0, stdout: '', stderr: '', ...answer }
  }

  const session = {
    sent,
    // Commands that found no answer (a job answers them as failed).
    unanswered,
    files,
    navigated,
    profile: { username, host: '127.0.0.1', port: 22 },
    info: { home: home ?? `/home/${username}`, user: username },
    sys: { systemd, osId: os },
    pkg,
    isDebian: os === 'debian' || os === 'ubuntu',
    isRhel: ['rhel', 'centos', 'fedora', 'rocky', 'almalinux'].includes(os),
    isRoot: isRoot ?? username === 'root',
    jobs: [],

    answer(key, answer, { times = -1 } = {}) {
      script.push({ key, answer, times })
      return session
    },
    // The texts of the commands sent, in order.
    commands: () => sent.map((entry) => entry.command),

    async exec(command, options = {}) {
      const text = String(command)
      sent.push({ command: text, sudo: Boolean(options.sudo), via: 'exec' })
      return reply(text, options)
    },
    async run(command, options = {}) {
      const out = await session.exec(command, options)
      if (out.code !== 0) throw new CommandError(out, command)
      return out.stdout
    },
    sudo: (command) => session.run(command, { sudo: true }),

    // As the real one: answers the job's record once it ended, never throws.
    async job(title, command, options = {}) {
      const text = String(command)
      sent.push({ command: text, sudo: Boolean(options.sudo), via: 'job', title })
      // Reactive as the real one: a dialog shows its output as it grows.
      const record = reactive({ title, output: '', status: 'running', code: null })
      session.jobs.unshift(record)
      try {
        const out = await reply(text, options)
        Object.assign(record, { output: out.stdout, code: out.code, status: out.code === 0 ? 'success' : 'error' })
      } catch (error) {
        const cancelled = String(error?.message ?? error) === 'Cancelled'
        Object.assign(record, { output: String(error?.message ?? error), status: cancelled ? 'cancelled' : 'error' })
      }
      return record
    },

    async withTempFiles(contents, fn) {
      files.push(contents)
      return fn(contents.map((_, i) => `/private/${files.length}-${i}`))
    },
    navigate: (module, params) => navigated.push({ module, params }),

    installCmd: (packages) => installCommand(pkg, packages),
    removeCmd: (packages) => removeCommand(pkg, packages),
    serviceCmd: (name, action) => serviceCommand(systemd, name, action),
    serviceStatusSnippet: (name) => serviceStatusSnippet(systemd, name),
  }
  return session
}

// A promise the test settles when it chooses: an answer that waits on it
// holds the page's verb mid-way (`session.answer(KEY, () => gate.promise)`).
export function deferred() {
  let resolve
  let reject
  const promise = new Promise((ok, fail) => {
    resolve = ok
    reject = fail
  })
  return { promise, resolve, reject }
}
