#!/usr/bin/env node
// Names the failed tests found in JUnit files and end-to-end TAP output, one
// a line, so that the end of a long test log says which ones failed.
'use strict'
const fs = require('fs')

function unescape(text) {
  return text
    .replace(/&quot;/g, '"')
    .replace(/&apos;/g, "'")
    .replace(/&lt;/g, '<')
    .replace(/&gt;/g, '>')
    .replace(/&amp;/g, '&')
}

function attribute(tag, name) {
  const found = new RegExp(`\\s${name}="([^"]*)"`).exec(tag)
  return found ? unescape(found[1]) : ''
}

function junitFailures(text) {
  const names = []
  const testcase = /<testcase\b([^>]*?)(\/>|>([\s\S]*?)<\/testcase>)/g
  for (let match; (match = testcase.exec(text));) {
    const body = match[3] || ''
    if (!/<(failure|error)\b/.test(body)) continue
    const file = attribute(match[1], 'classname')
    const name = attribute(match[1], 'name')
    names.push(file && file !== name ? `${file}: ${name}` : name)
  }
  return names
}

// Node's TAP: a failed test is "not ok N - name", indented by its nesting.
function tapFailures(text) {
  const names = []
  let suite = ''
  let inner = 0
  for (const line of text.split('\n')) {
    const subtest = /^# Subtest: (.*)$/.exec(line)
    if (subtest) {
      suite = subtest[1]
      inner = 0
    }
    const failed = /^(\s*)not ok \d+ - (.*)$/.exec(line)
    if (!failed) continue
    if (failed[1].length > 0) {
      names.push(`${suite}: ${failed[2]}`)
      inner += 1
    } else if (inner === 0) {
      // A file that failed as a whole (it did not load, or its hooks failed).
      names.push(failed[2])
    }
  }
  return names
}

for (const path of process.argv.slice(2)) {
  let text
  try {
    text = fs.readFileSync(path, 'utf8')
  } catch {
    continue
  }
  const names = path.endsWith('.xml') ? junitFailures(text) : tapFailures(text)
  for (const name of names) console.log(`failed: ${name}`)
}
