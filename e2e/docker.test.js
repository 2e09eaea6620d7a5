// The Docker page in the real window manages a real Docker Engine (Debian's
// dockerd, started by the fixture in namespaces of its own) through the
// server's docker tool. The socket is root's alone, so the page falls back to
// sudo; the test server's sessions find the engine by DOCKER_HOST, which sudo
// keeps for them.
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'

import { By, until } from 'selenium-webdriver'
import { openApplication } from './application.js'
import { TestSshd, sshdUnavailable } from './sshd.js'
import { WAIT, addAndConnect, byText, click, openModule, pageText, screenshot } from './workspace.js'
import {
  addShopScene,
  dockerEngineUnavailable,
  startDockerEngine,
} from '../ui/src/modules/docker/testing/realEngine.js'

const row = (name) => `//div[@role='row'][.//b[normalize-space()=${JSON.stringify(name)}]]`
const rowButton = (name, label) => By.xpath(`${row(name)}//button[@aria-label=${JSON.stringify(label)}]`)
const confirm = (label) =>
  By.xpath(`//footer[contains(@class,'modal-footer')]//button[normalize-space()=${JSON.stringify(label)}]`)

// A field of the open form by its label's own text (a required one carries a star beside it).
async function fillField(driver, label, value) {
  const caption = await driver.wait(
    until.elementLocated(By.xpath(`//label[normalize-space(text())=${JSON.stringify(label)}]`)),
    WAIT,
  )
  const input = await driver.findElement(By.id(await caption.getAttribute('for')))
  await input.clear()
  await input.sendKeys(value)
}

const modalText = (driver) =>
  driver.executeScript("return [...document.querySelectorAll('.modal')].map((m) => m.innerText).join('\\n')")

describe('docker', { timeout: 300000, skip: sshdUnavailable() ?? dockerEngineUnavailable() ?? false }, () => {
  let driver
  let sshd
  let engine

  const waitFor = (text, message) =>
    driver.wait(async () => (await pageText(driver)).includes(text), WAIT, message ?? `"${text}" not shown`)

  before(async () => {
    engine = await startDockerEngine()
    sshd = await TestSshd.start({ sudo: true, env: { DOCKER_HOST: engine.host } })
    addShopScene(engine)
    driver = await openApplication()
  })

  after(async () => {
    if (driver) await driver.quit()
    if (sshd) await sshd.stop()
    if (engine) await engine.stop()
  })

  test('through sudo: lists, acts on containers, shows logs and inspects, runs one, and lists and prunes the rest', async () => {
    await addAndConnect(driver, sshd, 'Docker box', { sudo: true })
    await openModule(driver, 'Docker')
    await waitFor('1 of 3 running', 'no containers listed')
    await driver.wait(async () => /\d+\.\d\d%/.test(await pageText(driver)), WAIT, 'no statistics shown')
    const text = await pageText(driver)
    assert.ok(text.includes(`v${engine.version}`), 'the version')
    assert.match(text, /\bsudo\b/)
    for (const shown of ['web', 'cache', 'old-db', 'shop', '8080 → 80/tcp', 'Use without sudo…'])
      assert.ok(text.includes(shown), shown)
    await screenshot(driver, 'docker-containers')

    await click(driver, rowButton('web', 'Stop'))
    await waitFor('0 of 3 running', 'web was not stopped')
    await click(driver, rowButton('web', 'Start'))
    await waitFor('1 of 3 running', 'web was not started')
    await click(driver, rowButton('cache', 'Unpause'))
    await waitFor('2 of 3 running', 'cache was not unpaused')

    await click(driver, rowButton('web', 'Logs'))
    await driver.wait(async () => /Z started\n[\s\S]*Z started/.test(await modalText(driver)), WAIT, 'no logs shown')
    await click(driver, By.css(".modal [aria-label='Close']"))
    await click(driver, rowButton('web', 'Inspect'))
    await driver.wait(async () => (await modalText(driver)).includes('"Name": "/web"'), WAIT, 'not inspected')
    await click(driver, By.css(".modal [aria-label='Close']"))

    await click(driver, byText('button', 'Remove stopped'))
    await click(driver, confirm('Remove'))
    await waitFor('2 of 2 running', 'old-db was not removed')

    await click(driver, byText('button', 'Run container'))
    await fillField(driver, 'Image', engine.image)
    await fillField(driver, 'Name', 'fresh')
    await fillField(driver, 'Volumes', 'freshdata:/data')
    await fillField(driver, 'Environment', "GREETING=hello 'world' $HOME")
    await click(driver, confirm('Run'))
    await waitFor('3 of 3 running', 'the new container is not listed')
    const fresh = JSON.parse(engine.docker('inspect', 'fresh'))[0]
    assert.ok(fresh.Config.Env.includes("GREETING=hello 'world' $HOME"), 'the environment')
    assert.deepEqual(
      fresh.Mounts.map((m) => [m.Name, m.Destination]),
      [['freshdata', '/data']],
    )

    // The task's output window shows docker's answer, the new container's id.
    assert.match(await modalText(driver), new RegExp(fresh.Id))
    await click(driver, confirm('Close'))
    await click(driver, byText('button', 'Images'))
    await waitFor('tolvanrik-test/busybox', 'no images listed')
    await click(driver, byText('button', 'Networks'))
    await waitFor('shop_default', 'no networks listed')
    await click(driver, byText('button', 'Volumes'))
    await waitFor('shop_static', 'no volumes listed')
    const volumes = await pageText(driver)
    assert.match(volumes, /scratch[\s\S]*unused/)
    assert.match(volumes, /freshdata[\s\S]*in use/)
    await screenshot(driver, 'docker-volumes')

    // An anonymous volume, left by a container removed without -v: the prune
    // lists it and takes it, and keeps the unused named one.
    engine.docker('run', '--name', 'anon', '-v', '/scratch', engine.image, 'true')
    const anonymous = JSON.parse(engine.docker('inspect', 'anon'))[0].Mounts[0].Name
    engine.docker('rm', 'anon')
    await click(driver, byText('button', 'System & Prune'))
    await waitFor('Local Volumes', 'no disk usage shown')
    await screenshot(driver, 'docker-system')
    await click(
      driver,
      By.xpath("//div[contains(@class,'docker-prune-card')][.//b[normalize-space()='Unused volumes']]//button"),
    )
    await driver.wait(async () => (await modalText(driver)).includes(anonymous), WAIT, 'the volume is not named')
    assert.match(await modalText(driver), /Kept, as they have names: [^\n]*\bscratch\b/)
    await screenshot(driver, 'docker-prune')
    await click(driver, confirm('Prune'))
    const volumeNames = () => engine.docker('volume', 'ls', '-q').split('\n')
    await driver.wait(() => !volumeNames().includes(anonymous), WAIT, 'the anonymous volume was not pruned')
    assert.ok(volumeNames().includes('scratch'), 'a named volume stays')
    assert.ok(volumeNames().includes('freshdata'), 'a volume in use stays')
  })
})
