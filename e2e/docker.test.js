// The Docker page in the real window lists the containers of a fake Docker
// Engine, reached by the server's real docker tool. The test account's docker
// configuration names the engine as its current context (the tool's own
// per-user form of DOCKER_HOST), so the page's commands run unchanged.
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { existsSync } from 'node:fs'

import { By } from 'selenium-webdriver'
import { openApplication } from './application.js'
import { TestSshd, sshdUnavailable } from './sshd.js'
import { WAIT, addAndConnect, byText, click, openModule, pageText, screenshot } from './workspace.js'
import { startFakeEngine } from '../ui/src/modules/docker/testing/fakeEngine.js'

const noDocker = existsSync('/usr/bin/docker') ? null : 'the docker tool (docker.io) is not installed'

function useEngine(user, host) {
  const home = execFileSync('sh', ['-c', `getent passwd "$1" | cut -d: -f6`, 'sh', user]).toString().trim()
  const env = { ...process.env, HOME: home, DOCKER_CONFIG: `${home}/.docker` }
  execFileSync('docker', ['context', 'create', 'fake', '--docker', `host=${host}`], { env, stdio: 'ignore' })
  execFileSync('docker', ['context', 'use', 'fake'], { env, stdio: 'ignore' })
  execFileSync('chown', ['-R', `${user}:`, `${home}/.docker`])
}

describe('docker', { timeout: 180000, skip: sshdUnavailable() ?? noDocker ?? false }, () => {
  let driver
  let sshd
  let engine

  before(async () => {
    sshd = await TestSshd.start()
    const uid = Number(execFileSync('id', ['-u', sshd.user]).toString())
    engine = await startFakeEngine({ owner: uid })
    useEngine(sshd.user, engine.host)
    driver = await openApplication()
  })

  after(async () => {
    if (driver) await driver.quit()
    if (sshd) await sshd.stop()
    if (engine) await engine.stop()
  })

  test("the containers tab shows the engine's containers with their ports and statistics", async () => {
    await addAndConnect(driver, sshd, 'Docker box')
    await openModule(driver, 'Docker')
    await driver.wait(async () => (await pageText(driver)).includes('1 of 3 running'), WAIT, 'no containers listed')
    await driver.wait(async () => (await pageText(driver)).includes('5.00%'), WAIT, 'no statistics shown')
    const text = await pageText(driver)
    assert.match(text, /v24\.0\.7/)
    for (const name of ['web', 'cache', 'old-db', 'shop', '8080 → 80/tcp', '24MiB'])
      assert.ok(text.includes(name), name)
    assert.equal(text.match(/8080 → 80\/tcp/g).length, 1)
    await screenshot(driver, 'docker-containers')

    await click(driver, byText('button', 'Remove stopped'))
    await click(driver, By.xpath("//footer[contains(@class,'modal-footer')]//button[normalize-space()='Remove']"))
    await driver.wait(async () => (await pageText(driver)).includes('1 of 2 running'), WAIT, 'old-db was not removed')
    assert.deepEqual(
      engine.containers.map((c) => c.name),
      ['web', 'cache'],
    )

    await click(driver, byText('button', 'Volumes'))
    await driver.wait(async () => (await pageText(driver)).includes('shop_static'), WAIT, 'no volumes listed')
    await screenshot(driver, 'docker-volumes')
  })
})
