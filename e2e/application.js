// Starts the executable through WebKitWebDriver (started by ./run) and waits
// until its page is loaded.
import { Builder, Capabilities } from 'selenium-webdriver'

export const PAGE_URL = 'tolvanrik://localhost/index.html'

export async function openApplication() {
  const executable = process.env.TOLVANRIK_EXECUTABLE
  const server = process.env.WEBDRIVER_URL
  if (!executable || !server) throw new Error('run the end-to-end tests through e2e/run')

  const capabilities = new Capabilities()
  capabilities.setBrowserName('tolvanrik')
  capabilities.set('webkitgtk:browserOptions', { binary: executable, args: ['--automation'] })
  const driver = await new Builder().usingServer(server).withCapabilities(capabilities).build()
  await driver.manage().setTimeouts({ script: 10000, pageLoad: 20000 })
  await driver.wait(
    async () => (await driver.executeScript('return document.readyState')) === 'complete',
    20000,
    'the page did not load',
  )
  return driver
}
