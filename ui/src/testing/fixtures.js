// Reads a test's fixture from the fixtures/ folder beside the test file.
import { readFileSync } from 'node:fs'
import { dirname, join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'

const uiRoot = resolve(dirname(fileURLToPath(import.meta.url)), '../..')

export function readFixture(testUrl, name) {
  const url = new URL(`./fixtures/${name}`, testUrl)
  const path = url.protocol === 'file:' ? fileURLToPath(url) : join(uiRoot, decodeURIComponent(url.pathname))
  return readFileSync(path, 'utf8')
}
