// The public part of the key this tab's profile logs in with. The page reads
// no local file itself; the core's upload does, so the ".pub" file beside the
// profile's private key is sent into a private folder on the server, read
// there and removed. A private key alone does not hold its public part in a
// form the page could read without the passphrase.
import { api } from '../../api.js'
import { sh } from '../../shell.js'
import { newId } from '../../utils.js'
import { parseKeyLine } from './authorizedKeys.js'

// { path, blob } when read; { path, blob: null } when the profile logs in by
// key but its public part could not be read here; null for a password or
// agent login, whose key (if any) the page cannot know.
export async function readLoginPublicKey(session) {
  const profile = session.profile ?? {}
  if (profile.authMethod !== 'key' || !profile.keyPath) return null
  const path = `${profile.keyPath}.pub`
  // The core's transfers take a local path as it stands: "~/" is not expanded.
  if (!path.startsWith('/')) return { path, blob: null }
  const dir = await session.privateTemp()
  try {
    await session.run(sh`mkdir -m 700 -- ${dir}`)
    await api.upload(session.connId, newId(), path, dir, () => {})
    const name = path.slice(path.lastIndexOf('/') + 1)
    const line = (await session.run(sh`head -c 65536 -- ${`${dir}/${name}`}`)).split('\n')[0]
    return { path, blob: parseKeyLine(line)?.blob ?? null }
  } catch {
    return { path, blob: null }
  } finally {
    session.run(sh`rm -rf -- ${dir}`).catch(() => {})
  }
}
