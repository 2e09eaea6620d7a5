// The per-tab private directory on the server, where secrets for remote tools
// live in short-lived files. Another account must never be able to own or read
// it, so it is never a guessable path in a shared folder.
import { sh } from '../shell.js'

export const PRIVATE_DIR_NAME = '.cache/tolvanrik'

// The home-based path, or null when the login has no usable home: none at
// all, or "/" for an account other than root, which could not create it.
export function homePrivateDir(info) {
  if (!info?.home) return null
  const home = info.home.replace(/\/+$/, '')
  if (home === '' && !info.isRoot) return null
  return `${home}/${PRIVATE_DIR_NAME}`
}

export const createDirCommand = (path) => sh`mkdir -p ${path} && chmod 700 ${path}`

// mktemp makes a fresh directory with an unpredictable name and mode 700.
export const MAKE_TEMP_DIR_COMMAND = sh`mktemp -d`

export function parseTempDir(output) {
  const path = output.trim()
  if (!path.startsWith('/') || path.includes('\n'))
    throw new Error(`Could not create a private directory: ${path || 'mktemp printed nothing'}`)
  return path
}

export function checkDirCommand(path) {
  return sh`if [ -L ${path} ]; then echo link; elif [ ! -e ${path} ]; then echo missing; elif [ ! -d ${path} ]; then echo other; else stat -c '%u %a' -- ${path} && id -u; fi`
}

// Answers "ok" or "missing"; throws when the directory is not safe for secrets.
export function judgeDirCheck(path, output) {
  const lines = output
    .trim()
    .split('\n')
    .map((line) => line.trim())
  if (lines[0] === 'missing') return 'missing'
  const refuse = (why) => new Error(`The private directory ${path} ${why}; secret files are not written there.`)
  if (lines[0] === 'link' || lines[0] === 'other') throw refuse('is not a plain directory')
  const [owner, mode] = (lines[0] ?? '').split(/\s+/)
  const uid = lines[1]
  if (!owner || !mode || !uid) throw refuse('could not be checked')
  if (owner !== uid) throw refuse(`belongs to the account with uid ${owner}, not to the login user`)
  if (mode !== '700') throw refuse(`has mode ${mode}, not 700`)
  return 'ok'
}

export const scriptSamples = () => [createDirCommand("/home/o'neil/.cache/tolvanrik"), checkDirCommand('/tmp/tmp.x y')]
