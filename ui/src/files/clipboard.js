// The file clipboard, one for the whole window: the file managers of all
// server tabs copy into it and paste from it. Kept in memory only.
import { shallowRef } from 'vue'

export const fileClipboard = shallowRef(null)

// { mode: 'copy' | 'cut', paths, sessionId, serverId, serverName, sudo }
export function fillClipboard(mode, paths, session, sudo) {
  fileClipboard.value = {
    mode,
    paths: [...paths],
    sessionId: session.id,
    serverId: session.profile.id,
    serverName: session.profile.name,
    sudo: Boolean(sudo),
  }
  const count = paths.length
  return `${count} item${count === 1 ? '' : 's'} ${mode === 'cut' ? 'cut' : 'copied'}. Paste them in another folder, or in another server's Files tab.`
}

export function clearClipboard() {
  fileClipboard.value = null
}

// After a cut pasted from another server: only the items that failed stay,
// and only when the clipboard still holds that same record.
export function keepFailed(record, failed) {
  if (fileClipboard.value !== record) return
  fileClipboard.value = failed.length ? { ...record, paths: failed } : null
}

export function pasteTitle(clipboard, serverId) {
  if (!clipboard) return 'Clipboard empty'
  const count = clipboard.paths.length
  const what = `${count} item(s) to ${clipboard.mode === 'cut' ? 'move' : 'copy'}`
  return clipboard.serverId === serverId ? what : `${what} from ${clipboard.serverName}`
}
