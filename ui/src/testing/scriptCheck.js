// Test helper: every script the page builds must parse in dash (the /bin/sh
// of Debian) and pass shellcheck as POSIX sh. Runs both tools on the text.
import { spawnSync } from 'node:child_process'

// shellcheck's findings that a built script may carry on purpose, by code,
// each with its reason. Keep this short: a finding is usually a real fault.
export const ACCEPTED_FINDINGS = {
  // Single quotes inside a quoted value ('\'') read to shellcheck like a
  // mistaken attempt to escape; in a value quoted by shellQuote they are meant.
  SC1003: 'a single quote written as quote-backslash-quote-quote',
  // Literal text that mentions $HOME or backticks on purpose, inside quotes.
  SC2016: 'an expression in single quotes is meant for a later shell or tool',
  // Scripts source files of the server (/etc/os-release), which are not here.
  SC1091: 'a file sourced on the server cannot be followed here',
}

function run(tool, args, input) {
  const result = spawnSync(tool, args, { input, encoding: 'utf8' })
  if (result.error) throw new Error(`${tool} could not run: ${result.error.message}`)
  return result
}

// Answers the list of problems found in `script` (empty when it is clean).
export function scriptProblems(script, { exclude = [] } = {}) {
  const text = String(script)
  const problems = []
  const dash = run('dash', ['-n'], text)
  if (dash.status !== 0) problems.push(`dash -n: ${dash.stderr.trim()}`)
  const excluded = [...Object.keys(ACCEPTED_FINDINGS), ...exclude]
  const check = run('shellcheck', ['-s', 'sh', '-f', 'gcc', '-e', excluded.join(','), '-'], text)
  if (check.status !== 0) problems.push(`shellcheck -s sh:\n${check.stdout.trim() || check.stderr.trim()}`)
  return problems
}

// For a test: fails with the problems and the script's numbered lines.
export function expectCleanScript(script, options) {
  const problems = scriptProblems(script, options)
  if (!problems.length) return
  const numbered = String(script)
    .split('\n')
    .map((line, i) => `${String(i + 1).padStart(4)}  ${line}`)
    .join('\n')
  throw new Error(`${problems.join('\n')}\n--- script ---\n${numbered}`)
}
