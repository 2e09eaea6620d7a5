// Reading a file for the editor and saving it back: over SFTP as the login
// user, or in sudo mode through commands run as root.
import { api } from '../api.js'
import { sh } from '../shell.js'
import { base64ToBytes, basename, bytesToBase64 } from '../utils.js'
import { EDITOR_BYTE_LIMIT, fileView, parseSudoRead, sudoReadCommand, sudoSaveCommand } from './fileContent.js'

export async function loadFile(session, path, { sudo = false } = {}) {
  if (sudo) {
    // The size comes from the server, of what the path leads to: a link's own
    // size would let a large target be opened whole and saved over cut short.
    const read = parseSudoRead(await session.sudo(sudoReadCommand(path)))
    return fileView(basename(path), read.bytes, read.truncated)
  }
  const answer = await api.sftpRead(session.connId, path, EDITOR_BYTE_LIMIT)
  return fileView(basename(path), base64ToBytes(answer.data), answer.truncated)
}

const utf8 = new TextEncoder()

export async function saveFile(session, path, text, { sudo = false } = {}) {
  const data = bytesToBase64(utf8.encode(text))
  if (!sudo) return api.sftpWrite(session.connId, path, data)
  const tmp = await session.privateTemp()
  try {
    await api.sftpWrite(session.connId, tmp, data)
  } catch (failure) {
    session.run(sh`rm -f -- ${tmp}`).catch(() => {})
    throw failure
  }
  await session.sudo(sudoSaveCommand(tmp, path))
}
