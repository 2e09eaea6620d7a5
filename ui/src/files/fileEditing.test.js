import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { sh } from '../shell.js'
import { realCoreUnavailable, startRealCore } from '../testing/realCore.js'
import { EDITOR_BYTE_LIMIT } from './fileContent.js'
import { loadFile, saveFile } from './fileEditing.js'

describe.skipIf(realCoreUnavailable())('the editor through the real core and the test server', () => {
  let core
  let home
  beforeAll(async () => {
    core = await startRealCore({ sudo: true })
    home = core.session.info.home
    await core.session.run(
      sh`cd -- ${home} && head -c 3000000 /dev/zero | tr '\\0' 'a' > big.log && ln -s big.log big-link && printf 'caf\\351\\n' > latin1.txt && printf 'hi\\n' > small.txt`,
    )
  })
  afterAll(async () => core?.stop(), 30000)

  it('a 3,000,000-byte log opens cut at the limit and read-only, with and without sudo', async () => {
    for (const sudo of [false, true]) {
      const view = await loadFile(core.session, `${home}/big.log`, { sudo })
      expect(view).toMatchObject({ kind: 'text', truncated: true, readOnly: true })
      expect(view.text.length).toBe(EDITOR_BYTE_LIMIT)
    }
  })

  it('in sudo mode a link is judged by its target, so a large target stays read-only', async () => {
    const view = await loadFile(core.session, `${home}/big-link`, { sudo: true })
    expect(view).toMatchObject({ truncated: true, readOnly: true })
  })

  it('a file that is not UTF-8 opens read-only', async () => {
    expect(await loadFile(core.session, `${home}/latin1.txt`)).toMatchObject({ kind: 'text', readOnly: true })
  })

  it('saving in sudo mode over a root-owned file keeps its owner and mode', async () => {
    const path = `${home}/owned-by-root.conf`
    await core.session.sudo(sh`printf 'a=1\\n' > ${path} && chown root:root ${path} && chmod 640 ${path}`)
    const view = await loadFile(core.session, path, { sudo: true })
    expect(view).toMatchObject({ text: 'a=1\n', readOnly: false })
    await saveFile(core.session, path, 'a=2\nb=é\n', { sudo: true })
    expect(await core.session.sudo(sh`stat -c '%U %G %a' -- ${path} && cat -- ${path}`)).toBe(
      'root root 640\na=2\nb=é\n',
    )
    await expect(loadFile(core.session, `${home}/missing`, { sudo: true })).rejects.toThrow(/No such file/)
  })

  it('a save without sudo replaces the content in place', async () => {
    await saveFile(core.session, `${home}/small.txt`, 'changed\n')
    expect((await loadFile(core.session, `${home}/small.txt`)).text).toBe('changed\n')
  })
})
