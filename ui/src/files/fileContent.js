// What the editor makes of a file's bytes (an image, text or binary), and the
// commands through which it reads and saves in sudo mode.
import { sh } from '../shell.js'
import { base64ToBytes, bytesToBase64 } from '../utils.js'
import { replaceFile, withReplaceFile } from '../session/replaceFile.js'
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

// The line endings a text keeps when saved. The text area holds only line
// feeds (it turns a CR LF into one on the first keystroke), so a file of CR LF
// lines is edited as LF and written back as CR LF.
export const CRLF = '\r\n'
export const LF = '\n'

export const MIXED_NOTICE = (eol) =>
  `This file mixes Windows (CR LF) and Unix (LF) line endings. Saving writes ${eol === CRLF ? 'CR LF' : 'LF'} throughout.`
export const LONE_CR_NOTICE =
  'This file breaks lines with a lone carriage return. It is shown read-only, because the editor would change them.'

export function lineEndings(text) {
  let crlf = 0
  let lf = 0
  let cr = 0
  for (let at = text.indexOf('\r'); at !== -1; at = text.indexOf('\r', at + 1)) {
    if (text[at + 1] === '\n') crlf++
    else cr++
  }
  for (let at = text.indexOf('\n'); at !== -1; at = text.indexOf('\n', at + 1)) lf++
  lf -= crlf
  if (cr) return { eol: LF, text, readOnly: true, notice: LONE_CR_NOTICE }
  if (!crlf) return { eol: LF, text, readOnly: false, notice: '' }
  const eol = crlf >= lf ? CRLF : LF
  return { eol, text: text.replaceAll(CRLF, LF), readOnly: false, notice: lf ? MIXED_NOTICE(eol) : '' }
}

// The bytes a save writes: the editor's text with the file's line endings.
export const textToSave = (text, eol = LF) => (eol === CRLF ? text.replaceAll(LF, CRLF) : text)

// The editor's view of a loaded file: { kind, text, eol, imageUrl, truncated,
// readOnly, notice }.
export function fileView(name, bytes, truncated) {
  if (previewKind(name) === 'image') {
    return { kind: 'image', imageUrl: `data:${imageMimeType(name)};base64,${bytesToBase64(bytes)}`, truncated }
  }
  if (isBinary(bytes)) return { kind: 'binary', truncated }
  const { text, valid } = decodeText(bytes, truncated)
  if (!valid) return { kind: 'text', text, eol: LF, truncated, readOnly: true, notice: NOT_UTF8_NOTICE }
  const endings = lineEndings(text)
  return {
    kind: 'text',
    text: endings.text,
    eol: endings.eol,
    truncated,
    readOnly: truncated || endings.readOnly,
    notice: endings.notice,
  }
}

// What the file is now, to tell whether it changed since it was loaded: size,
// modification and change times to the nanosecond and inode of what the path
// leads to. The change time catches an edit that put the old mtime back.
// Only a regular file is read: a pipe or a device would block the read.
export const fileStampCommand = (path) =>
  sh`if [ ! -e ${path} ]; then echo missing; exit 0; fi
if [ ! -f ${path} ]; then printf '%s: not a regular file; only regular files open in the editor\\n' ${path} >&2; exit 1; fi
stat -L -c '%s %y %z %i' -- ${path}`

export const parseFileStamp = (output) => String(output).trim()

export const truncatedNotice = (limitText) =>
  `File is larger than ${limitText}; showing the first part only (read-only).`

// The size of what the path leads to (a link's target, not the link) on the
// first line, then the leading bytes in Base64. A pipe reports only its last
// command's status, so head's status is carried out on its own descriptor:
// a read that fails half way is an error, never a shorter file.
export function sudoReadCommand(path) {
  return sh`[ -f ${path} ] || { printf '%s: not a regular file\\n' ${path} >&2; exit 1; }
stat -L -c %s -- ${path} || exit 1
{ s=$( { { head -c ${String(EDITOR_BYTE_LIMIT)} -- ${path}; echo "$?" >&3; } | base64 | tr -d '\\n' >&4; } 3>&1 ); exit "$s"; } 4>&1`
}

export function parseSudoRead(output) {
  const [sizeLine = '0', ...rest] = lines(output)
  const size = Number(sizeLine.trim()) || 0
  const bytes = base64ToBytes(rest.join('').trim())
  return { size, bytes, truncated: size > bytes.length }
}

// Saving as root: the new text, staged by the login user, replaces the file
// the one way (the file's owner and mode kept, a link followed, the old file
// whole on any failure); the stage goes in every case.
export const sudoSaveCommand = (stage, path) =>
  withReplaceFile(sh`${replaceFile(path)} < ${stage}; r=$?; rm -f -- ${stage}; exit $r`)

export function scriptSamples() {
  return [
    sudoReadCommand("/etc/it's"),
    sudoSaveCommand('/home/u/.tolvanrik/x', "/etc/it's"),
    fileStampCommand("/etc/it's"),
  ]
}
