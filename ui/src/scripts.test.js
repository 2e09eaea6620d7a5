// Every script the front end can send: each exported shell text, each exported
// *_SCRIPT or *_COMMAND text, and a sample of every builder's output, which a
// module exports as `scriptSamples()` (a list of shell texts, or of
// { name, script } when one builder gives several shapes).
import { describe, expect, test } from 'vitest'
import { ShellText } from './shell.js'
import { scriptProblems } from './testing/scriptCheck.js'

const modules = import.meta.glob(['./**/*.js', '!./**/*.test.js', '!./testing/**', '!./main.js'], { eager: true })

function collect() {
  const scripts = []
  for (const [path, exports] of Object.entries(modules)) {
    for (const [name, value] of Object.entries(exports)) {
      if (value instanceof ShellText) scripts.push({ name: `${path} ${name}`, script: value })
      else if (typeof value === 'string' && /_(SCRIPT|COMMAND)$/.test(name))
        scripts.push({ name: `${path} ${name}`, script: value })
      else if (name === 'scriptSamples' && typeof value === 'function') {
        value().forEach((sample, i) => {
          const entry = sample instanceof ShellText || typeof sample === 'string' ? { script: sample } : sample
          scripts.push({
            name: `${path} ${entry.name ?? `sample ${i + 1}`}`,
            script: entry.script,
            exclude: entry.exclude,
          })
        })
      }
    }
  }
  return scripts
}

const scripts = collect()

describe('every built script passes dash -n and shellcheck -s sh', () => {
  test('the scripts were found', () => {
    expect(scripts.length).toBeGreaterThan(0)
  })
  test.each(scripts.map((entry) => [entry.name, entry]))('%s', (_, entry) => {
    expect(scriptProblems(entry.script, { exclude: entry.exclude })).toEqual([])
  })
})
