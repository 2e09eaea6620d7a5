// For tests: a command run without holding up the test's worker, as the
// synchronous child_process calls do. A worker blocked for a minute misses
// the test runner's own calls, and a loaded machine makes a long script
// longer still.
import { execFile } from 'node:child_process'

// Resolves to { code, stdout, stderr }; `code` is null when a signal (or the
// timeout) ended the command.
export function runCommand(file, args, { timeout = 120000 } = {}) {
  return new Promise((resolve) => {
    execFile(file, args, { encoding: 'utf8', timeout, maxBuffer: 64 << 20 }, (error, stdout, stderr) => {
      const code = error ? (typeof error.code === 'number' ? error.code : null) : 0
      resolve({ code, stdout: stdout ?? '', stderr: stderr ?? '' })
    })
  })
}
