// authorized_keys files: the line parser with OpenSSH's fingerprints, and the
// commands that read and install a user's file. The file is rewritten whole
// from the lines read last, so lines the parser does not know stay as written.
import { sh } from '../../shell.js'
import { accountName } from './accounts.js'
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

// The file's lines without the carriage returns of Windows line ends; a final
// line break makes no empty last line, blank lines elsewhere stay. A carriage
// return inside a line stays: it separates words there, as in the parser,
// and removing it would join the key data to the comment.
export function rawLines(text) {
  const list = String(text ?? '')
    .split('\n')
    .map((line) => line.replace(/\r+$/, ''))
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
export const NOT_UTF8_MESSAGE =
  'This file holds bytes that are not UTF-8 text. It cannot be edited here: writing it back would change its other lines.'

const fail = (message) => sh`{ printf '%s\\n' ${message} >&2; false; }`

// Another account's folder is read and written as that account, so that no
// link it plants can make root read or write where it points, however fast
// it swaps one in. runuser (util-linux) also works for a locked or expired
// account, where su is refused.
const AS_USER = sh.script(`as_user() {
  if command -v runuser >/dev/null 2>&1; then runuser -u "$N" -- "$@"
  else su -s /bin/sh -c 'exec "$0" "$@"' -- "$N" "$@"; fi
}`)

// Run with the folder ($1), the account's name ($2) and "own" or "other"
// ($3). For another account, neither ~/.ssh nor the file may be a link and
// ~/.ssh must belong to the account: sshd would not take them either.
const CHECKS = `d=$1 p=$1/authorized_keys
if [ "$3" != own ]; then
  if [ -L "$d" ]; then printf '%s is a symbolic link; refusing to use it.\\n' "$d" >&2; exit 1; fi
  if [ -e "$d" ] && { [ ! -d "$d" ] || [ "$(stat -c %u "$d")" != "$(id -u)" ]; }; then
    printf '%s does not belong to %s; refusing to use it.\\n' "$d" "$2" >&2; exit 1
  fi
  if [ -L "$p" ]; then printf '%s is a symbolic link; refusing to use it.\\n' "$p" >&2; exit 1; fi
fi`

// Prints the SHA-256 of the file's bytes on the first line (empty for a
// missing or empty file), then the file. The hash is the server's, of the
// raw bytes: text that does not survive decoding cannot match it.
const READ_SCRIPT = `${CHECKS}
if [ -s "$p" ]; then sha256sum < "$p" | cut -c1-64; cat "$p"; else echo; fi`

// Writes standard input as the file: into a temporary file beside it, then
// renamed over it, so that a full disk or any failure leaves the old file
// as it was. $4 is the SHA-256 of the file as it was shown.
const WRITE_SCRIPT = `${CHECKS}
if [ ! -e "$d" ]; then mkdir -m 700 -- "$d" || exit 1; fi
cd -- "$d" || exit 1
chmod 700 . || exit 1
if [ -L authorized_keys ] || [ -d authorized_keys ]; then printf '%s is not a regular file; it was not overwritten.\\n' "$p" >&2; exit 1; fi
s=''
if [ -s authorized_keys ]; then s=$(sha256sum < authorized_keys | cut -c1-64) || exit 1; fi
if [ "$s" != "$4" ]; then printf '%s ${CHANGED_MESSAGE}\\n' "$p" >&2; exit 1; fi
t=$(mktemp authorized_keys.XXXXXX) || { printf '%s was not written: no temporary file could be made in %s.\\n' "$p" "$d" >&2; exit 1; }
if cat > "$t" && chmod 600 "$t" && mv -f -- "$t" authorized_keys; then exit 0; fi
rm -f -- "$t"
printf '%s was not written; the file stays as it was.\\n' "$p" >&2
exit 1`

// { text, hash } from the read command's output: the file's text and the
// server's hash of its bytes.
export function parseKeysRead(output) {
  const text = String(output ?? '')
  const end = text.indexOf('\n')
  if (end < 0) return { text: '', hash: text.trim() }
  return { text: text.slice(end + 1), hash: text.slice(0, end).trim() }
}

// Whether the text shown is the file byte for byte, so that it may be
// written back: a file with bytes that are not UTF-8 decodes to other text.
export async function editableRead({ text, hash }) {
  return (await contentHash(text)) === hash
}

// Reads the file, or nothing when it is missing: for the own account as the
// login user, for another through sudo as that account.
export function readKeysCommand(user, home, { own = false } = {}) {
  const dir = sshDir(home)
  if (own) return sh`sh -c ${READ_SCRIPT} sh ${dir} '' own`
  const name = accountName(user)
  return sh`N=${name}
${AS_USER}
as_user sh -c ${READ_SCRIPT} sh ${dir} ${name} other`
}

// Installs `file` as the user's authorized_keys through sudo. A missing
// ~/.ssh is made by root (mkdir follows no link, and chown -h changes no
// link's target) and handed to the account, since its home may not be its
// own to write; the rest runs as the account. `expected` is the hash of the
// file as it was read, which the file must still have.
export function installKeysCommand(user, home, file, { expected = '' } = {}) {
  const name = accountName(user)
  const dir = sshDir(home)
  const homeDir = trimSlashes(home) || '/'
  return sh`( N=${name}
${AS_USER}
U=$(id -u -- "$N") && G=$(id -g -- "$N") &&
{ [ -d ${homeDir} ] || ${fail(`The home directory ${home} of ${name} does not exist; the keys were not installed.`)}; } &&
if [ ! -e ${dir} ] && [ ! -L ${dir} ]; then mkdir -m 700 -- ${dir} && chown -h -- "$U:$G" ${dir}; fi &&
as_user sh -c ${WRITE_SCRIPT} sh ${dir} "$N" other ${expected} < ${file} )`
}

// The own account's file, written as the login user.
export function ownWriteCommand(home, file, { expected = '' } = {}) {
  return sh`sh -c ${WRITE_SCRIPT} sh ${sshDir(home)} '' own ${expected} < ${file}`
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

// The lines without every line of that key (its key data, whatever the
// options, comment or line ends), and how many lines went.
export function withoutKey(list, key) {
  const lines = list.filter((line) => parseKeyLine(line)?.blob !== key.blob)
  return { lines, removed: list.length - lines.length }
}

export const LAST_KEY_WARNING =
  'This is the last key of the account you are connected with. Make sure you can still log in.'

// What a removal's question adds for the login's own account: that the key
// is its last one (the same key on several lines, whatever their options,
// is one key), and that it is the key this tab's profile logs in with.
// `loginKey` is readLoginPublicKey's answer.
export function removalWarnings(key, keys, { own = false, loginKey = null } = {}) {
  if (!own) return []
  const warnings = []
  if (new Set(keys.map((entry) => entry.blob)).size === 1 && keys[0].blob === key.blob) warnings.push(LAST_KEY_WARNING)
  if (loginKey?.blob === key.blob)
    warnings.push(
      `This is the key this server's profile logs in with (${loginKey.path}): without it this application can no longer connect.`,
    )
  else if (loginKey && !loginKey.blob)
    warnings.push(
      `This server's profile logs in with a key whose public part (${loginKey.path}) could not be read here: if it is this key, this application can no longer connect.`,
    )
  return warnings
}

export const scriptSamples = () => [
  { name: 'read another account', script: readKeysCommand('deploy', "/home/o'neil $(id)/") },
  { name: 'read own', script: readKeysCommand('me', '/home/me', { own: true }) },
  { name: 'install', script: installKeysCommand('deploy', '/home/deploy', '/tmp/x/k', { expected: 'ab12' }) },
  { name: 'install into /', script: installKeysCommand('root', '/', '/tmp/x/k') },
  { name: 'own write', script: ownWriteCommand('/home/me', '/tmp/x/k', { expected: 'ab12' }) },
  { name: 'read, as the account', script: sh.script(READ_SCRIPT) },
  { name: 'write, as the account', script: sh.script(WRITE_SCRIPT) },
]
