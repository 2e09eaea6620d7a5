// The pages that drive a server's own services through systemd, in the real
// window against a booted systemd server that has MariaDB, nginx and Docker
// installed (a container of its own, see systemd.js): the Databases page
// stops and starts MariaDB through systemctl and creates a database; the Web
// server page stops and starts nginx; the Docker page names a stopped daemon
// and starts it, then lists the container that waited.
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { By } from 'selenium-webdriver'

import { openApplication } from './application.js'
import { SystemdServer, systemdUnavailable } from './systemd.js'
import { WAIT, addAndConnect, byText, click, fill, openModule, pageText, screenshot } from './workspace.js'

const windowText = (driver) => driver.executeScript('return document.body.innerText')

describe('services on a systemd server', { timeout: 900000, skip: systemdUnavailable() ?? false }, () => {
  let driver
  let server

  before(async () => {
    server = await SystemdServer.start({ with: ['mariadb-server', 'nginx', 'docker.io'] })
    // Each service's first start after the boot may still run.
    for (const unit of ['mariadb', 'nginx', 'docker']) {
      const started = await server.run(`systemctl start ${unit} && systemctl is-active ${unit}`, { timeout: 120000 })
      assert.equal(started.stdout.trim(), 'active', `${unit}: ${started.stderr}`)
    }
    driver = await openApplication()
    await addAndConnect(driver, server, 'Services box', { sudo: true })
  })

  after(async () => {
    if (driver) await driver.quit()
    if (server) await server.stop()
  })

  const isActive = async (unit) => (await server.run(`systemctl is-active ${unit} || true`)).stdout.trim()
  const waitForPage = (text, message) =>
    driver.wait(async () => (await pageText(driver)).includes(text), WAIT, message ?? `"${text}" not shown`)
  // The page's own service bar: the button labelled `label` in it.
  const barButton = (label) =>
    By.xpath(`//span[contains(@class,'service-controls')]//button[normalize-space()='${label}']`)
  // Stop and Start on the page's service bar, each checked in systemd and on
  // the page (`shows(state)` tells whether the page shows the unit so).
  async function stopAndStart(unit, shows, name) {
    for (const [button, state] of [
      ['Stop', 'inactive'],
      ['Start', 'active'],
    ]) {
      await click(driver, barButton(button))
      await driver.wait(async () => (await isActive(unit)) === state, WAIT, `${unit} is not ${state}`)
      await driver.wait(
        async () => shows(state, await pageText(driver)),
        WAIT,
        `the page does not show ${unit} ${state}`,
      )
      await screenshot(driver, `systemd-${name}-${state}`)
    }
  }

  test('the Databases page stops and starts MariaDB through systemd and creates a database', async () => {
    await openModule(driver, 'Databases')
    await waitForPage('Database + user', 'MariaDB is not shown as running')
    assert.match(await pageText(driver), /MariaDB\s+v10\.\d+\.\d+/)
    assert.match(await pageText(driver), /active\s+boot: enabled/)

    await stopAndStart(
      'mariadb',
      (state, text) => text.includes(state === 'active' ? 'Database + user' : 'Start the service to manage databases'),
      'databases',
    )

    await click(driver, By.xpath("//section[@aria-label='Databases']//button[normalize-space()='Create']"))
    await fill(driver, 'Database name', 'e2e_systemd')
    await click(driver, By.xpath("//footer[contains(@class,'modal-footer')]//button[normalize-space()='Create']"))
    await driver.wait(
      async () =>
        (await driver.findElements(By.xpath("//section[@aria-label='Databases']//*[normalize-space()='e2e_systemd']")))
          .length > 0,
      WAIT,
      'the new database is not listed',
    )
    assert.match((await server.run("mariadb -N -B -e 'SHOW DATABASES'")).stdout, /^e2e_systemd$/m)
    await screenshot(driver, 'systemd-databases')
  })

  test('the Web server page stops and starts nginx through systemd', async () => {
    await openModule(driver, 'Web server')
    await waitForPage('Service nginx, configuration in /etc/nginx', 'nginx was not detected')
    assert.match(await pageText(driver), /Nginx\s+v1\.\d+\.\d+/)
    assert.match(await pageText(driver), /active\s+boot: enabled/)

    // The bar's state word stands right before its boot setting.
    await stopAndStart('nginx', (state, text) => new RegExp(`(^|\\s)${state}\\s+boot: enabled`).test(text), 'webserver')
  })

  test('the Docker page names a stopped daemon, starts it through systemd and lists its containers', async () => {
    // A container made while the daemon ran, from an empty image of its own
    // (there is no registry to pull from); it is only created, never started.
    const made = await server.run(
      'set -e; d=$(mktemp -d); tar -C "$d" -c . | docker import - tolvanrik-test/empty:1 >/dev/null; ' +
        'docker create --name waiting tolvanrik-test/empty:1 /none >/dev/null; ' +
        // The socket would start the daemon again at the page's first look.
        'systemctl stop docker.socket docker; systemctl is-active docker || true',
    )
    assert.equal(made.stdout.trim(), 'inactive', made.stderr)

    await openModule(driver, 'Docker')
    await waitForPage('Docker daemon is not running', 'the stopped daemon was not named')
    await screenshot(driver, 'systemd-docker-stopped')
    await click(driver, byText('button', 'Start Docker'))
    await driver.wait(async () => (await isActive('docker')) === 'active', WAIT, 'dockerd did not start')
    await driver.wait(async () => (await windowText(driver)).includes('Docker started'), WAIT, 'no success shown')
    await driver.wait(
      async () =>
        (await driver.findElements(By.xpath("//div[@role='row'][.//b[normalize-space()='waiting']]"))).length > 0,
      WAIT,
      'the waiting container is not listed',
    )
    await screenshot(driver, 'systemd-docker')
  })
})
