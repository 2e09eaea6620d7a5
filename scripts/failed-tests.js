#!/usr/bin/env node
// Names the failed tests found in JUnit files and end-to-end TAP output, each
// followed by the first lines of what it reported, so that the end of a long
// test log says which tests failed and why.
'use strict'
const fs = require('fs')

const SHOWN_LINES = 16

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

function shown(lines) {
  const kept = lines.map((line) => line.trimEnd()).filter((line, i, all) => line || (i > 0 && all[i - 1]))
  while (kept.length && !kept[kept.length - 1]) kept.pop()
  const head = kept.slice(0, SHOWN_LINES)
  if (kept.length > SHOWN_LINES) head.push('…')
  return head
}

// What a failed JUnit test case said: the failure's own text, or where that
// is empty (the core's tests), the end of what the test printed.
function junitReport(body) {
  const failure = /<(failure|error)\b([^>]*?)(\/>|>([\s\S]*?)<\/\1>)/.exec(body)
  const text = unescape(failure[4] || '').trim()
  if (text) return shown(text.split('\n'))
  const out = /<system-out>([\s\S]*?)<\/system-out>/.exec(body)
  const printed = out ? unescape(out[1]).trim().split('\n') : []
  if (printed.length) return shown(printed.slice(-SHOWN_LINES))
  return shown(attribute(failure[2], 'message').split('\n'))
}

function junitFailures(text) {
  const failures = []
  const testcase = /<testcase\b([^>]*?)(\/>|>([\s\S]*?)<\/testcase>)/g
  for (let match; (match = testcase.exec(text));) {
    const body = match[3] || ''
    if (!/<(failure|error)\b/.test(body)) continue
    const file = attribute(match[1], 'classname')
    const name = attribute(match[1], 'name')
    failures.push({ name: file && file !== name ? `${file}: ${name}` : name, report: junitReport(body) })
  }
  return failures
}

// Node's TAP: a failed test is "not ok N - name", indented by its nesting and
// followed by a YAML block whose "error" and "location" say what went wrong.
function tapReport(lines) {
  const report = []
  let inError = false
  for (const line of lines) {
    const key = /^\s*(\w+):/.exec(line)
    if (key) inError = key[1] === 'error' || key[1] === 'location' || key[1] === 'failureType'
    if (inError) report.push(line.trim())
  }
  return shown(report)
}

function yamlBlock(lines, start) {
  const block = []
  if (!/^\s*---$/.test(lines[start] || '')) return block
  for (let i = start + 1; i < lines.length && !/^\s*\.\.\.$/.test(lines[i]); i++) block.push(lines[i])
  return block
}

function tapFailures(text) {
  const failures = []
  const lines = text.split('\n')
  let suite = ''
  let inner = 0
  lines.forEach((line, i) => {
    const subtest = /^# Subtest: (.*)$/.exec(line)
    if (subtest) {
      suite = subtest[1]
      inner = 0
    }
    const failed = /^(\s*)not ok \d+ - (.*)$/.exec(line)
    if (!failed) return
    const report = tapReport(yamlBlock(lines, i + 1))
    if (failed[1].length > 0) {
      failures.push({ name: `${suite}: ${failed[2]}`, report })
      inner += 1
    } else if (inner === 0) {
      // A file that failed as a whole (it did not load, or its hooks failed).
      failures.push({ name: failed[2], report })
    }
  })
  return failures
}

for (const path of process.argv.slice(2)) {
  let text
  try {
    text = fs.readFileSync(path, 'utf8')
  } catch {
    continue
  }
  const failures = path.endsWith('.xml') ? junitFailures(text) : tapFailures(text)
  for (const { name, report } of failures) {
    console.log(`failed: ${name}`)
    for (const line of report) console.log(`    ${line}`.trimEnd())
  }
}
