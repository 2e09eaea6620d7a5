// A remote command that ran and ended with a non-zero exit code.
export class CommandError extends Error {
  constructor(out, cmd) {
    const text = (out.stderr ?? '').trim() || (out.stdout ?? '').trim() || `Command failed with exit code ${out.code}`
    super(text)
    this.name = 'CommandError'
    this.out = out
    this.cmd = String(cmd)
  }
}
