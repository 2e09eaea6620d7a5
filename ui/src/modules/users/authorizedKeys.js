// authorized_keys files: the line parser with OpenSSH's fingerprints, and the
// commands that read and install a user's file. The file is rewritten whole
// from the lines read last, so lines the parser does not know stay as written.
import { sh } from '../../shell.js'
import { base64ToBytes, bytesToBase64 } from '../../utils.js'

const KEY_TYPE =
  /^(ssh-rsa|ssh-dss|ssh-ed25519|ssh-ed448|ecdsa-sha2-nistp\d+|sk-ssh-ed25519@openssh\.com|sk-ecdsa-sha2-nistp256@openssh\.com)$/
const KEY_DATA = /^[A-Za-z0-9+/]+={0,3}$/

// Words at white space outside double quotes; the quotes stay in their word,
// and a backslash-escaped quote inside quotes does not end them.
function keyWords(line) {
  const words = []
  let word = ''
  let quoted = false
  for (let i = 0; i < line.length; i++) {
    const char = line[i]
    if (quoted && char === '\\' && line[i + 1] === '"') {
      word += '\\"'
      i++
    } else if (char === '"') {
      quoted = !quoted
      word += char
    } else if (!quoted && /\s/.test(char)) {
      if (word) words.push(word)
      word = ''
    } else word += char
  }
  if (word) words.push(word)
  return words
}

// { line, options, type, blob, comment }, or null for a line that is no key.
export function parseKeyLine(text) {
  const line = String(text ?? '').trim()
  if (!line || line.startsWith('#')) return null
  const words = keyWords(line)
  const at = words.findIndex((word) => KEY_TYPE.test(word))
  if (at < 0 || at + 1 >= words.length || !KEY_DATA.test(words[at + 1])) return null
  return {
    line,
    options: words.slice(0, at).join(' '),
    type: words[at],
    blob: words[at + 1],
    comment: words.slice(at + 2).join(' '),
  }
}

// "SHA256:" and the unpadded Base64 of the key data's digest, as ssh-keygen
// prints it; the empty text for data that is not Base64.
export async function keyFingerprint(blob) {
  let bytes
  try {
    bytes = base64ToBytes(blob)
  } catch {
    return ''
  }
  const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', bytes))
  return `SHA256:${bytesToBase64(digest).replace(/=+$/, '')}`
}

export async function parseAuthorizedKeys(text) {
  const keys = String(text ?? '')
    .split('\n')
    .map(parseKeyLine)
    .filter(Boolean)
  return Promise.all(keys.map(async (key) => ({ ...key, fingerprint: await keyFingerprint(key.blob) })))
}

// The type as a badge shows it: "ed25519", "sk-ed25519".
export const keyTypeLabel = (type) => type.replace(/^ssh-/, '').replace(/@.*$/, '')

// The file's lines without carriage returns; a final line break makes no
// empty last line, blank lines elsewhere stay.
export function rawLines(text) {
  const list = String(text ?? '')
    .replaceAll('\r', '')
    .split('\n')
  if (list[list.length - 1] === '') list.pop()
  return list
}

// The text written for a list of lines: a last blank line dropped, one final
// line break.
export function keysFileText(list) {
  const out = [...list]
  if (out.length && out[out.length - 1].trim() === '') out.pop()
  return out.join('\n') + '\n'
}

const trimSlashes = (path) => String(path).replace(/\/+$/, '')
export const sshDir = (home) => `${trimSlashes(home)}/.ssh`
export const keysPath = (home) => `${sshDir(home)}/authorized_keys`

// The hex SHA-256 of a file's text as it was shown, for the guard below; the
// empty text stands for a file that is missing or empty.
export async function contentHash(text) {
  if (!text) return ''
  const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', new TextEncoder().encode(text)))
  return [...digest].map((byte) => byte.toString(16).padStart(2, '0')).join('')
}

export const CHANGED_MESSAGE = 'changed on the server since it was read; it was not overwritten.'

const fail = (message) => sh`{ printf '%s\\n' ${message} >&2; false; }`

// Refuses (with its message on standard error) unless authorized_keys in the
// current directory still holds what was shown: `expected` is contentHash of
// that text.
function unchangedGuard(path, expected) {
  return sh`S=$(if [ -s authorized_keys ]; then sha256sum < authorized_keys | cut -c1-64; fi) && { [ "$S" = ${expected} ] || ${fail(`${path} ${CHANGED_MESSAGE}`)}; }`
}

// Checks that hold for reading and writing a user's file through sudo:
// neither ~/.ssh nor the file is a symbolic link, and ~/.ssh (when it exists)
// belongs to the account. A link planted by the account would
// otherwise let root read or write where it points.
function safetyChecks(user, home) {
  const dir = sshDir(home)
  const path = keysPath(home)
  return sh.join(
    [
      sh`U=$(id -u ${user})`,
      sh`{ [ ! -L ${dir} ] || ${fail(`${dir} is a symbolic link; refusing to use it.`)}; }`,
      sh`{ [ ! -e ${dir} ] || { [ -d ${dir} ] && [ "$(stat -c %u ${dir})" = "$U" ]; } || ${fail(`${dir} does not belong to ${user}; refusing to use it.`)}; }`,
      sh`{ [ ! -L ${path} ] || ${fail(`${path} is a symbolic link; refusing to use it.`)}; }`,
    ],
    ' && ',
  )
}

// Reads the file, or nothing when it is missing. For another account it runs
// through sudo, so the same checks as for writing come first.
export function readKeysCommand(user, home, { own = false } = {}) {
  const path = keysPath(home)
  const read = sh`if [ -f ${path} ]; then cat ${path}; fi`
  return own ? read : sh`${safetyChecks(user, home)} && { ${read}; }`
}

// Installs `file` as the user's authorized_keys through sudo: ~/.ssh made
// when missing (mode 700) and the file replaced (mode 600), both owned by the
// user and their primary group. The copy happens inside ~/.ssh after it was
// checked, so a link swapped in afterwards is not followed. `expected` guards
// against overwriting a file that changed since it was read.
export function installKeysCommand(user, home, file, { expected = '' } = {}) {
  const dir = sshDir(home)
  const path = keysPath(home)
  // Without a home there is nowhere to put ~/.ssh: making one here would
  // leave a home folder owned by root.
  const homeCheck = sh`{ [ -d ${trimSlashes(home) || '/'} ] || ${fail(`The home directory ${home} of ${user} does not exist; the keys were not installed.`)}; }`
  return sh`( G=$(id -gn ${user}) && ${homeCheck} && ${safetyChecks(user, home)} && { [ -e ${dir} ] || install -d -m 700 -o ${user} -g "$G" ${dir}; } && cd ${dir} && [ "$(stat -c %u .)" = "$U" ] && chmod 700 . && ${unchangedGuard(path, expected)} && install -m 600 -o ${user} -g "$G" ${file} authorized_keys )`
}

// The own account's file, written as the login user: nothing to guard against
// but a change since it was read.
export function ownWriteCommand(home, file, { expected = '' } = {}) {
  const dir = sshDir(home)
  const path = keysPath(home)
  return sh`( umask 077; mkdir -p ${dir} && cd ${dir} && ${unchangedGuard(path, expected)} && cp ${file} authorized_keys && chmod 600 authorized_keys )`
}

// The lines to write when adding the pasted text, or { error }.
export function keysToAdd(pasted, keys) {
  const candidates = String(pasted ?? '')
    .split('\n')
    .map((line) => line.trim())
    .filter(Boolean)
  if (!candidates.length) return { lines: [] }
  const bad = candidates.find((line) => !parseKeyLine(line))
  if (bad) return { error: `Not a valid public key: ${bad.slice(0, 60)}…` }
  const known = new Set(keys.map((key) => key.blob))
  const fresh = candidates.filter((line) => !known.has(parseKeyLine(line).blob))
  if (!fresh.length) return { error: 'This key is already authorized.' }
  return { lines: fresh }
}

export const withoutKey = (list, key) => list.filter((line) => line.trim() !== key.line)

export const scriptSamples = () => [
  { name: 'read another account', script: readKeysCommand("o'neil", '/home/o neil/') },
  { name: 'read own', script: readKeysCommand('me', '/home/me', { own: true }) },
  { name: 'install', script: installKeysCommand('deploy', '/home/deploy', '/tmp/x/k', { expected: 'ab12' }) },
  { name: 'install into /', script: installKeysCommand('root', '/', '/tmp/x/k') },
  { name: 'own write', script: ownWriteCommand('/home/me', '/tmp/x/k') },
]
