// A failing setup ends the process after the window opened: the error's text
// on standard error and a non-zero status.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { spawn } from 'node:child_process'
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'

function runExecutable(env) {
  return new Promise((resolve, reject) => {
    const child = spawn(process.env.TOLVANRIK_EXECUTABLE, [], { env: { ...process.env, ...env } })
    let stderr = ''
    child.stderr.on('data', (chunk) => (stderr += chunk))
    const timer = setTimeout(() => child.kill('SIGKILL'), 20000)
    child.on('error', reject)
    child.on('exit', (code, signal) => {
      clearTimeout(timer)
      resolve({ code, signal, stderr })
    })
  })
}

test('a data directory that cannot be created ends start-up with the error text', { timeout: 60000 }, async () => {
  const scratch = mkdtempSync(join(tmpdir(), 'tolvanrik-setup-'))
  try {
    const blocker = join(scratch, 'not-a-folder')
    writeFileSync(blocker, 'a file where the data folder would go')
    const { code, signal, stderr } = await runExecutable({ XDG_DATA_HOME: blocker })
    assert.equal(signal, null)
    assert.notEqual(code, 0)
    assert.match(stderr, /Failed to set up the application: I\/O error: .*\(os error \d+\)/)
  } finally {
    rmSync(scratch, { recursive: true, force: true })
  }
})
