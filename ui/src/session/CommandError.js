// A remote command that ran and ended with a non-zero exit code. Its message
// is the end of what it said (a command may print megabytes before it fails);
// `output` holds its output, stdout then stderr, up to a bound.
import { boundedDetail, lastLines } from '../stores/toasts.js'

export class CommandError extends Error {
  constructor(out, cmd) {
    const stdout = (out.stdout ?? '').trimEnd()
    const stderr = (out.stderr ?? '').trimEnd()
    const said = stderr.trim() ? stderr : stdout.trim() ? stdout : `Command failed with exit code ${out.code}`
    super(lastLines(said).trim())
    this.name = 'CommandError'
    this.out = out
    this.cmd = String(cmd)
    this.output = boundedDetail([stdout, stderr].filter((text) => text.trim()).join('\n'))
  }
}
