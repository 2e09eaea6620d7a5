// The application's update over WebDriver: a copy of the built executable,
// pointed at a local HTTPS server (its own certificate) that offers a newer
// version signed by minisign with a key made here, offers it, installs it
// over the copy and relaunches it.
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync, spawn } from 'node:child_process'
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { By, until } from 'selenium-webdriver'

import { openApplication } from './application.js'
import { screenshot } from './workspace.js'

const here = dirname(fileURLToPath(import.meta.url))
const SERVER_SCRIPT = join(here, '..', 'tests', 'fixtures', 'update_server.py')

function startServer(root, tls) {
  const child = spawn('python3', [SERVER_SCRIPT, root, tls], {
    stdio: ['ignore', 'pipe', 'inherit'],
  })
  return new Promise((resolve, reject) => {
    let output = ''
    child.on('error', reject)
    child.on('exit', (code) => reject(new Error(`the update server ended with ${code}`)))
    child.stdout.on('data', (data) => {
      output += data
      if (output.includes('\n')) resolve({ child, port: Number(output.trim()) })
    })
  })
}

describe('the application update', { timeout: 180000 }, () => {
  let scratch, server, driver, copy, artifact, relaunched, builtBefore

  before(async () => {
    scratch = mkdtempSync(join(tmpdir(), 'tolvanrik-update-'))
    for (const folder of ['app', 'www', 'tls', 'key']) mkdirSync(join(scratch, folder))
    copy = join(scratch, 'app', 'tolvanrik')
    copyFileSync(process.env.TOLVANRIK_EXECUTABLE, copy)
    builtBefore = readFileSync(process.env.TOLVANRIK_EXECUTABLE)

    // The "new version": a program for this machine that records how it was
    // started (the updater installs nothing else).
    relaunched = join(scratch, 'relaunched')
    const source = join(scratch, 'relaunched.c')
    writeFileSync(
      source,
      '#include <stdio.h>\n' +
        'int main(int argc, char **argv) {\n' +
        `  FILE *out = fopen(${JSON.stringify(relaunched)}, "w");\n` +
        '  for (int i = 1; i < argc; i++) fprintf(out, "%s%s", i > 1 ? " " : "", argv[i]);\n' +
        '  fputc(10, out);\n' +
        '  return fclose(out);\n' +
        '}\n',
    )
    const artifactPath = join(scratch, 'www', 'tolvanrik-0.2.0')
    execFileSync('cc', ['-O', '-o', artifactPath, source])
    artifact = readFileSync(artifactPath)
    const publicKey = join(scratch, 'key', 'minisign.pub')
    const secretKey = join(scratch, 'key', 'minisign.key')
    execFileSync('minisign', ['-G', '-W', '-p', publicKey, '-s', secretKey], {
      stdio: 'ignore',
    })
    const platform = `linux-${{ x64: 'x86_64', arm64: 'aarch64' }[process.arch] ?? process.arch}`
    execFileSync(
      'minisign',
      ['-S', '-s', secretKey, '-m', artifactPath, '-t', `tolvanrik version:0.2.0 platform:${platform}`],
      { stdio: 'ignore' },
    )

    const started = await startServer(join(scratch, 'www'), join(scratch, 'tls'))
    server = started.child
    const origin = `https://127.0.0.1:${started.port}`
    const manifest = {
      version: '0.2.0',
      notes: 'Faster file transfers.\nFewer reconnects.',
      pub_date: '2024-05-01T10:00:00Z',
      platforms: {
        [platform]: {
          url: `${origin}/tolvanrik-0.2.0`,
          signature: readFileSync(`${artifactPath}.minisig`, 'utf8'),
        },
      },
    }
    writeFileSync(join(scratch, 'www', 'latest.json'), JSON.stringify(manifest))

    driver = await openApplication({
      binary: copy,
      args: [
        `--update-endpoint=${origin}/latest.json`,
        `--update-public-key=${readFileSync(publicKey).toString('base64')}`,
        `--update-ca=${join(scratch, 'tls', 'cert.pem')}`,
      ],
    })
  })

  after(async () => {
    // The window is gone once the update relaunched it.
    if (driver) await Promise.race([driver.quit().catch(() => {}), new Promise((r) => setTimeout(r, 5000))])
    if (server) server.kill()
    if (scratch) rmSync(scratch, { recursive: true, force: true })
  })

  test('the first check offers the newer version in the title bar and the dialog', async () => {
    const button = await driver.wait(until.elementLocated(By.css('.tabbar-update')), 30000, 'no Update button')
    assert.equal(await button.getAttribute('title'), 'Tolvanrik 0.2.0 is available. Click to update.')
    await button.click()
    // The dialog loads on first use and fades in: its text reads as empty until it is shown.
    const title = await driver.wait(until.elementLocated(By.css('.update-title')), 30000)
    await driver.wait(until.elementIsVisible(title), 30000, 'the update dialog is not shown')
    await driver.wait(until.elementTextIs(title, 'Tolvanrik 0.2.0'), 10000).catch(() => {})
    assert.equal(await title.getText(), 'Tolvanrik 0.2.0')
    assert.match(await driver.findElement(By.css('.update-head .muted')).getText(), /^You have 0\.1\.0 · released /)
    assert.equal(
      await driver.findElement(By.css('.update-notes')).getText(),
      'Faster file transfers.\nFewer reconnects.',
    )
    await screenshot(driver, 'update-dialog')
  })

  test('Install and restart replaces the copy with the verified artifact and relaunches it', async () => {
    const install = await driver.findElement(By.xpath("//button[normalize-space()='Install and restart']"))
    // The window may be gone before the driver answers the click (the update
    // ends it): what follows checks what the click did.
    await install.click().catch(() => {})
    const deadline = Date.now() + 30000
    while (!existsSync(relaunched) && Date.now() < deadline) await new Promise((r) => setTimeout(r, 200))
    assert.ok(existsSync(relaunched), 'the installed version was not started')
    assert.ok(readFileSync(copy).equals(artifact), 'the copy is not the verified artifact')
    assert.match(readFileSync(relaunched, 'utf8'), /--automation --update-endpoint=https:\/\/127\.0\.0\.1:/)
    assert.ok(readFileSync(process.env.TOLVANRIK_EXECUTABLE).equals(builtBefore), 'the real build was changed')
  })
})
