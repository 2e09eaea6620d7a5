// The Firewall page in the real window against a running firewalld, on a
// booted systemd server (a container of its own, see systemd.js): it reads
// the default zone, opens a port in the running and the permanent
// configuration, shows it and removes it from both; removing the ssh
// service asks first and names the port sshd listens on, which is not the
// relay's port this app connects on.
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { By, until } from 'selenium-webdriver'

import { openApplication } from './application.js'
import { SystemdServer, systemdUnavailable } from './systemd.js'
import { WAIT, addAndConnect, byText, click, fill, pageText, screenshot } from './workspace.js'

const PORT = '8471/tcp'
const RUNTIME_ONLY = '8472/udp'

// The chip of a zone's entry and its remove button.
const chipPath = (value) => `//span[contains(@class,'fwd-chip') and normalize-space(text())=${JSON.stringify(value)}]`
const removeButton = (value) => By.xpath(`${chipPath(value)}//button[@aria-label='Remove']`)
const modalText = (driver) => driver.executeScript("return document.querySelector('.modal')?.innerText ?? ''")
const modalButton = (text) =>
  By.xpath(`//footer[contains(@class,'modal-footer')]//button[normalize-space()=${JSON.stringify(text)}]`)

describe('firewall on a running firewalld', { timeout: 900000, skip: systemdUnavailable() ?? false }, () => {
  let driver
  let server

  before(async () => {
    server = await SystemdServer.start()
    driver = await openApplication()
  })

  after(async () => {
    if (driver) await driver.quit()
    if (server) await server.stop()
  })

  // The zone's ports as firewalld has them, running and permanent.
  const ports = async () => {
    const read = async (permanent) => {
      const run = await server.run(`firewall-cmd ${permanent ? '--permanent ' : ''}--zone=public --list-ports`)
      assert.equal(run.code, 0, run.stderr)
      return run.stdout.trim().split(/\s+/).filter(Boolean)
    }
    return { runtime: await read(false), permanent: await read(true) }
  }

  test('reads the zone, opens a port in both configurations, shows it and removes it', async () => {
    const active = await server.run('systemctl is-active firewalld')
    assert.equal(active.stdout.trim(), 'active', 'firewalld does not run in the container')
    await addAndConnect(driver, server, 'Firewalld box', { sudo: true })
    await click(driver, By.xpath("//nav[contains(@class,'workspace-nav')]//button[normalize-space()='Firewall']"))
    await driver.wait(
      async () => (await pageText(driver)).includes('firewalld is running'),
      WAIT,
      "the page does not show firewalld's state",
    )
    const zone = await driver.findElement(By.id('fwd-zone-select'))
    assert.equal(await zone.getAttribute('value'), 'public')
    const text = await pageText(driver)
    assert.match(text, /Start on boot: enabled/)
    assert.match(text, new RegExp(`SSH: 22 \\(this app connects on ${server.port}, forwarded\\)`))
    // Debian's public zone lets ssh in by its service.
    await driver.findElement(By.xpath(chipPath('ssh')))
    assert.deepEqual(await ports(), { runtime: [], permanent: [] })

    await click(driver, By.xpath("//div[contains(@class,'fwd-zone')]//button[normalize-space()='Port']"))
    await driver.wait(until.elementLocated(byText('div', 'Open port')), WAIT)
    await fill(driver, 'Port', PORT.split('/')[0])
    await click(driver, modalButton('Open'))
    await driver.wait(until.elementLocated(By.xpath(chipPath(PORT))), WAIT, 'the opened port is not shown')
    assert.deepEqual(await ports(), { runtime: [PORT], permanent: [PORT] })
    await screenshot(driver, 'firewalld-port-open')

    await click(driver, removeButton(PORT))
    await driver.wait(async () => (await modalText(driver)).includes('Remove port?'), WAIT)
    // Not sshd's port: the question says nothing of SSH.
    assert.doesNotMatch(await modalText(driver), /SSH/)
    await click(driver, modalButton('Remove'))
    await driver.wait(
      async () => (await driver.findElements(By.xpath(chipPath(PORT)))).length === 0,
      WAIT,
      'the removed port is still shown',
    )
    assert.deepEqual(await ports(), { runtime: [], permanent: [] })
  })

  test('a port open only in the running configuration is shown and removed', async () => {
    // As a quick fix made by hand leaves it: not in the permanent configuration.
    const opened = await server.run(`firewall-cmd --zone=public --add-port=${RUNTIME_ONLY}`)
    assert.equal(opened.code, 0, opened.stderr)
    await click(driver, By.css(".workspace-page button[aria-label='Refresh']"))
    await driver.wait(until.elementLocated(By.xpath(chipPath(RUNTIME_ONLY))), WAIT, 'the running port is not shown')
    assert.deepEqual(await ports(), { runtime: [RUNTIME_ONLY], permanent: [] })

    await click(driver, removeButton(RUNTIME_ONLY))
    await driver.wait(async () => (await modalText(driver)).includes('Remove port?'), WAIT)
    await click(driver, modalButton('Remove'))
    await driver.wait(
      async () => (await driver.findElements(By.xpath(chipPath(RUNTIME_ONLY)))).length === 0,
      WAIT,
      'the removed port is still shown',
    )
    assert.deepEqual(await ports(), { runtime: [], permanent: [] })
  })

  test("removing the ssh service names sshd's port, not the relay's, and cancelling keeps it", async () => {
    await click(driver, removeButton('ssh'))
    await driver.wait(async () => (await modalText(driver)).includes('Remove SSH?'), WAIT, 'no SSH question')
    const question = await modalText(driver)
    assert.match(
      question,
      new RegExp(`lets in port 22, which sshd listens on \\(this app connects on ${server.port}, forwarded to it\\)`),
    )
    assert.match(question, /Nothing else in the zone allows it/)
    await screenshot(driver, 'firewalld-ssh-guard')
    await click(driver, modalButton('Cancel'))
    await driver.wait(
      async () => (await driver.findElements(By.css('.modal'))).length === 0,
      WAIT,
      'the question stays open',
    )
    const services = await server.run('firewall-cmd --zone=public --list-services')
    assert.match(services.stdout, /\bssh\b/)
  })
})
