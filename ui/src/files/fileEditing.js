// Reading a file for the editor and saving it back: over SFTP as the login
// user, or in sudo mode through commands run as root. A save first checks
// that the file is still the one loaded.
import { api } from '../api.js'
import { sh } from '../shell.js'
import { base64ToBytes, basename, bytesToBase64 } from '../utils.js'
import {
  EDITOR_BYTE_LIMIT,
  fileStampCommand,
  fileView,
  parseFileStamp,
  parseSudoRead,
  sudoReadCommand,
  sudoSaveCommand,
  textToSave,
} from './fileContent.js'

// The file changed on the server since the editor loaded it.
export class ChangedOnServer extends Error {
  constructor(path) {
    super(`${basename(path)} was changed on the server since it was opened.`)
    this.name = 'ChangedOnServer'
  }
}

export const fileStamp = async (session, path, sudo) =>
  parseFileStamp(await session.run(fileStampCommand(path), { sudo }))

// The view of the file with the stamp taken before it was read: a change in
// between shows as a change at the next save, never goes unseen.
export async function loadFile(session, path, { sudo = false } = {}) {
  const stamp = await fileStamp(session, path, sudo)
  if (stamp === 'missing') throw new Error(`${path}: No such file or directory`)
  if (sudo) {
    // The size comes from the server, of what the path leads to: a link's own
    // size would let a large target be opened whole and saved over cut short.
    const read = parseSudoRead(await session.sudo(sudoReadCommand(path)))
    return { ...fileView(basename(path), read.bytes, read.truncated), stamp }
  }
  const answer = await api.sftpRead(session.connId, path, EDITOR_BYTE_LIMIT)
  return { ...fileView(basename(path), base64ToBytes(answer.data), answer.truncated), stamp }
}

const utf8 = new TextEncoder()

// Saves `text` with the file's line endings. Unless `overwrite`, refuses with
// ChangedOnServer when the file is no longer the one stamped at loading.
// Answers the new stamp.
export async function saveFile(session, path, text, { sudo = false, eol, stamp, overwrite = false } = {}) {
  if (!overwrite && stamp !== undefined && (await fileStamp(session, path, sudo)) !== stamp) {
    throw new ChangedOnServer(path)
  }
  const data = bytesToBase64(utf8.encode(textToSave(text, eol)))
  if (!sudo) {
    await api.sftpWrite(session.connId, path, data)
  } else {
    const stage = await session.privateTemp()
    try {
      await api.sftpWrite(session.connId, stage, data)
    } catch (failure) {
      session.run(sh`rm -f -- ${stage}`).catch(() => {})
      throw failure
    }
    await session.sudo(sudoSaveCommand(stage, path))
  }
  return fileStamp(session, path, sudo)
}
