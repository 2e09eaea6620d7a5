// What the editor makes of a file's bytes (an image, text or binary), and the
// commands through which it reads and saves in sudo mode.
import { sh } from '../shell.js'
import { base64ToBytes, bytesToBase64 } from '../utils.js'
import { lines } from '../parsing.js'

export const EDITOR_BYTE_LIMIT = 2_097_152

const IMAGE_TYPES = {
  png: 'image/png',
  jpg: 'image/jpeg',
  jpeg: 'image/jpeg',
  gif: 'image/gif',
  webp: 'image/webp',
  bmp: 'image/bmp',
  ico: 'image/x-icon',
  svg: 'image/svg+xml',
  avif: 'image/avif',
}

const extension = (name) => {
  const dot = String(name).lastIndexOf('.')
  return dot === -1 ? '' : name.slice(dot + 1).toLowerCase()
}

export const previewKind = (name) => (extension(name) in IMAGE_TYPES ? 'image' : null)

export const imageMimeType = (name) => IMAGE_TYPES[extension(name)] ?? 'application/octet-stream'

const BINARY_PROBE = 8000

export function isBinary(bytes) {
  const end = Math.min(bytes.length, BINARY_PROBE)
  for (let i = 0; i < end; i++) if (bytes[i] === 0) return true
  return false
}

export const NOT_UTF8_NOTICE =
  'This file is not valid UTF-8 text. It is shown read-only, because saving it would change its bytes.'

// Text that is not UTF-8 would be saved back with U+FFFD in place of its
// bytes; it is shown, but cannot be saved. A file cut at the byte limit may
// end inside a character, which is no fault of the file.
function decodeText(bytes, truncated) {
  try {
    return { text: new TextDecoder('utf-8', { fatal: true }).decode(bytes, { stream: truncated }), valid: true }
  } catch {
    return { text: new TextDecoder('utf-8').decode(bytes), valid: false }
  }
}

// The editor's view of a loaded file: { kind, text, imageUrl, truncated,
// readOnly, notice }.
export function fileView(name, bytes, truncated) {
  if (previewKind(name) === 'image') {
    return { kind: 'image', imageUrl: `data:${imageMimeType(name)};base64,${bytesToBase64(bytes)}`, truncated }
  }
  if (isBinary(bytes)) return { kind: 'binary', truncated }
  const { text, valid } = decodeText(bytes, truncated)
  return {
    kind: 'text',
    text,
    truncated,
    readOnly: truncated || !valid,
    notice: valid ? '' : NOT_UTF8_NOTICE,
  }
}

export const truncatedNotice = (limitText) =>
  `File is larger than ${limitText}; showing the first part only (read-only).`

// The size of what the path leads to (a link's target, not the link) on the
// first line, then the leading bytes in Base64. A pipe reports only its last
// command's status, so head's status is carried out on its own descriptor:
// a read that fails half way is an error, never a shorter file.
export function sudoReadCommand(path) {
  return sh`stat -L -c %s -- ${path} || exit 1
{ s=$( { { head -c ${String(EDITOR_BYTE_LIMIT)} -- ${path}; echo "$?" >&3; } | base64 | tr -d '\\n' >&4; } 3>&1 ); exit "$s"; } 4>&1`
}

export function parseSudoRead(output) {
  const [sizeLine = '0', ...rest] = lines(output)
  const size = Number(sizeLine.trim()) || 0
  const bytes = base64ToBytes(rest.join('').trim())
  return { size, bytes, truncated: size > bytes.length }
}

export const sudoSaveCommand = (tmp, path) => sh`cat -- ${tmp} > ${path}; r=$?; rm -f -- ${tmp}; exit $r`

export function scriptSamples() {
  return [sudoReadCommand("/etc/it's"), sudoSaveCommand('/home/u/.tolvanrik/x', "/etc/it's")]
}
