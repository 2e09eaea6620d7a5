// The scripts the file manager builds, run in dash over a scratch folder with
// names a server allows and a shell would misread: a trailing line feed, a
// leading dash, quotes, "$(…)", a backslash, a colon, bytes that are not
// UTF-8. Run as root (as CI does), so that sudo-mode scripts run as they
// would under sudo, and owners can be given away.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { spawnSync } from 'node:child_process'
import {
  chownSync,
  existsSync,
  lstatSync,
  mkdirSync,
  mkdtempSync,
  readFileSync,
  readdirSync,
  readlinkSync,
  rmSync,
  statSync,
  symlinkSync,
  writeFileSync,
} from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { gzipSync } from 'node:zlib'
import { extractCommand, extractConflictsCommand } from './archives.js'
import { fileStampCommand, sudoSaveCommand } from './fileContent.js'
import { hasUnreadableName, listingCommand, parseListing } from './listing.js'
import {
  chownCommands,
  deleteCommands,
  duplicateCommands,
  existingNamesCommands,
  parseExistingNames,
  pasteCopyCommands,
} from './operations.js'
import { stagedUploadCommand } from './transfers.js'
import { createFileBrowser } from './fileBrowser.js'

const asRoot = process.getuid?.() === 0
// Another account's id, to stand for the login user beside root.
const LOGIN = 65534

// The output is decoded as the page link decodes it: invalid bytes become U+FFFD.
const dash = (script) => spawnSync('dash', ['-c', String(script)], { encoding: 'utf8' })
const ok = (script) => {
  const result = dash(script)
  if (result.status !== 0) throw new Error(`exit ${result.status}: ${result.stderr}\n${script}`)
  return result.stdout
}

const HOSTILE = ['tn\n', '-rf', "it's", '"quoted"', '$(touch pwned)', '`touch pwned`', 'back\\slash', 'co:lon', ' lead']

let root
beforeAll(() => {
  root = mkdtempSync(join(tmpdir(), 'hostile-'))
})
afterAll(() => rmSync(root, { recursive: true, force: true }))

const scratch = (name) => {
  const dir = join(root, name)
  mkdirSync(dir, { recursive: true })
  return dir
}
const pwned = () => readdirSync(root, { recursive: true }).some((name) => String(name).endsWith('pwned'))

describe.each(HOSTILE)('a folder named %j', (name) => {
  it('is listed under its own path, and deleting an entry in it leaves the look-alike sibling', () => {
    const box = scratch(`list-${HOSTILE.indexOf(name)}`)
    const folder = join(box, name)
    mkdirSync(folder)
    writeFileSync(join(folder, 'victim'), 'mine')
    // The folder's name with its last character gone, as "$(pwd)" would give for "tn\n".
    const lookAlike = join(box, name.trimEnd() || 'x')
    if (lookAlike !== folder) {
      mkdirSync(lookAlike, { recursive: true })
      writeFileSync(join(lookAlike, 'victim'), 'sibling')
    }
    const listing = parseListing(ok(listingCommand(folder)))
    expect(listing.cwd).toBe(folder)
    const victim = listing.entries.find((entry) => entry.name === 'victim')
    expect(victim.path).toBe(join(folder, 'victim'))
    for (const command of deleteCommands([victim.path])) ok(command)
    expect(existsSync(join(folder, 'victim'))).toBe(false)
    if (lookAlike !== folder) expect(readFileSync(join(lookAlike, 'victim'), 'utf8')).toBe('sibling')
    expect(pwned()).toBe(false)
  })

  it('is found by the question before replacing, and duplicated twice beside itself', () => {
    const box = scratch(`dup-${HOSTILE.indexOf(name)}`)
    mkdirSync(join(box, name))
    writeFileSync(join(box, name, 'inner'), 'x')
    expect(parseExistingNames(ok(existingNamesCommands(box, [name, 'absent'])[0]))).toEqual([name])
    for (let i = 0; i < 2; i++) for (const command of duplicateCommands([join(box, name)], box)) ok(command)
    expect(readdirSync(box).sort()).toEqual([name, `${name} (copy 2)`, `${name} (copy)`].sort())
    expect(readdirSync(join(box, `${name} (copy)`))).toEqual(['inner'])
    expect(pwned()).toBe(false)
  })
})

describe('a name that is not UTF-8', () => {
  it('is marked in the listing, and a delete of what the page saw fails instead of reporting done', () => {
    const box = scratch('latin1')
    const bytes = Buffer.concat([Buffer.from(box + '/caf'), Buffer.from([0xe9]), Buffer.from('.txt')])
    writeFileSync(bytes, 'x')
    const [entry] = parseListing(ok(listingCommand(box))).entries
    expect(hasUnreadableName(entry.path)).toBe(true)
    const result = dash(deleteCommands([entry.path])[0])
    expect(result.status).not.toBe(0)
    expect(result.stderr).toMatch(/No such file or directory/)
    expect(existsSync(bytes)).toBe(true)
  })
})

describe('a name with a real U+FFFD', () => {
  // The page's session over dash: output decoded as the page link decodes it.
  const session = {
    isRoot: false,
    info: { home: '/' },
    async execStreamed(command, onStdout) {
      const result = dash(command)
      await onStdout(result.stdout)
      return { code: result.status, stderr: result.stderr }
    },
    run: async (command) => ok(command),
  }

  it('is taken as written, while a name that only looks the same is refused', async () => {
    const box = scratch('replacement-character')
    const bytes = (...parts) => Buffer.concat([Buffer.from(`${box}/`), ...parts.map((p) => Buffer.from(p))])
    writeFileSync(bytes('real\uFFFD.txt'), 'real')
    writeFileSync(bytes('caf', [0xe9], '.txt'), 'latin-1')
    writeFileSync(bytes('twin', [0xff]), 'not UTF-8')
    writeFileSync(bytes('twin\uFFFD'), 'UTF-8')
    mkdirSync(bytes('dir\uFFFD'))
    writeFileSync(bytes('dir\uFFFD/inside'), '')
    const browser = createFileBrowser(session)
    await browser.browse(box)
    const refused = browser.state.entries.map((e) => [e.name, browser.unreadable(e.path)]).sort()
    expect(refused).toEqual([
      ['caf\uFFFD.txt', true],
      ['dir\uFFFD', false],
      ['real\uFFFD.txt', false],
      ['twin\uFFFD', true],
      ['twin\uFFFD', true],
    ])
    // What the page does with it reaches the file itself.
    const [real] = browser.state.entries.filter((e) => e.name === 'real\uFFFD.txt')
    ok(deleteCommands([real.path])[0])
    expect(existsSync(bytes('real\uFFFD.txt'))).toBe(false)
    const [folder] = browser.state.entries.filter((e) => e.name === 'dir\uFFFD')
    await browser.browse(folder.path)
    expect([browser.state.error, browser.state.entries.map((e) => browser.unreadable(e.path))]).toEqual(['', [false]])
  })
})

describe('deleting', () => {
  it('a path that is not there is an error, also beside one that is', () => {
    const box = scratch('gone')
    writeFileSync(join(box, 'here'), '')
    const result = dash(deleteCommands([join(box, 'here'), join(box, 'absent')])[0])
    expect(result.status).not.toBe(0)
    expect(result.stderr).toContain('absent: No such file or directory')
    expect(existsSync(join(box, 'here'))).toBe(true)
  })
})

describe.skipIf(!asRoot)('as root', () => {
  it('an owner that starts with "-" is taken as a name, never as an option', () => {
    const box = scratch('chown')
    writeFileSync(join(box, 'f'), '')
    const result = dash(chownCommands([join(box, 'f')], '--reference=/etc/passwd', '', false)[0])
    expect(result.status).not.toBe(0)
    expect(result.stderr).toMatch(/invalid user/)
  })

  describe.each(HOSTILE)('a sudo-mode upload named %j', (name) => {
    const stageWith = (box, content, mode) => {
      const stage = join(box, 'stage')
      mkdirSync(stage, { recursive: true })
      writeFileSync(join(stage, name), content, { mode })
      chownSync(join(stage, name), LOGIN, LOGIN)
      return stage
    }

    it('over a root-only file keeps its owner and mode, and leaves no stage or temporary file', () => {
      const box = scratch(`up-${HOSTILE.indexOf(name)}`)
      const dest = join(box, 'www')
      mkdirSync(dest)
      writeFileSync(join(dest, name), 'SECRET=1\n', { mode: 0o600 })
      const stage = stageWith(box, 'SECRET=2\n', 0o644)
      ok(stagedUploadCommand(stage, name, dest))
      const stat = statSync(join(dest, name))
      expect([stat.uid, stat.gid, stat.mode & 0o7777]).toEqual([0, 0, 0o600])
      expect(readFileSync(join(dest, name), 'utf8')).toBe('SECRET=2\n')
      expect(readdirSync(dest)).toEqual([name])
      expect(existsSync(stage)).toBe(false)
      expect(pwned()).toBe(false)
    })

    it("as a new file is root's, with root's umask, not the login user's", () => {
      const box = scratch(`new-${HOSTILE.indexOf(name)}`)
      const dest = join(box, 'www')
      mkdirSync(dest)
      const stage = stageWith(box, 'new\n', 0o666)
      ok(`umask 022; ${stagedUploadCommand(stage, name, dest)}`)
      const stat = statSync(join(dest, name))
      expect([stat.uid, stat.mode & 0o7777]).toEqual([0, 0o644])
    })
  })

  it('a sudo-mode upload of a folder replaces each file in it the one way, whatever its name', () => {
    const box = scratch('merge')
    const stage = join(box, 'stage')
    const names = [...HOSTILE, '.hidden', '..dots']
    mkdirSync(join(stage, 'site/sub'), { recursive: true })
    for (const name of names) writeFileSync(join(stage, 'site', name), `new ${name}`, { mode: 0o640 })
    writeFileSync(join(stage, 'site/sub/run.sh'), 'new script', { mode: 0o750 })
    writeFileSync(join(stage, 'site/conf'), 'new conf')
    symlinkSync('conf', join(stage, 'site/alias'))
    ok(`chown -R ${LOGIN}:${LOGIN} '${stage}'`)
    const site = join(box, 'www/site')
    mkdirSync(site, { recursive: true })
    writeFileSync(join(site, '-rf'), 'old', { mode: 0o600 })
    chownSync(join(site, '-rf'), LOGIN, 0)
    writeFileSync(join(site, 'real.conf'), 'old conf', { mode: 0o604 })
    symlinkSync('real.conf', join(site, 'conf'))
    ok(`umask 022; ${stagedUploadCommand(stage, 'site', join(box, 'www'))}`)
    for (const name of names) expect(readFileSync(join(site, name), 'utf8')).toBe(`new ${name}`)
    const owned = (path) => {
      const stat = lstatSync(join(site, path))
      return [stat.uid, stat.gid, stat.mode & 0o7777]
    }
    // A file there before keeps its owner and mode; a new one is root's, in its staged mode.
    expect(owned('-rf')).toEqual([LOGIN, 0, 0o600])
    expect(owned("it's")).toEqual([0, 0, 0o640])
    expect(owned('sub/run.sh')).toEqual([0, 0, 0o750])
    // A link there is written through; a staged link arrives as a link.
    expect(lstatSync(join(site, 'conf')).isSymbolicLink()).toBe(true)
    expect([readFileSync(join(site, 'real.conf'), 'utf8'), owned('real.conf')[2]]).toEqual(['new conf', 0o604])
    expect(readlinkSync(join(site, 'alias'))).toBe('conf')
    expect(readdirSync(site).filter((name) => name.startsWith('.tolvanrik'))).toEqual([])
    expect(existsSync(stage)).toBe(false)
    expect(pwned()).toBe(false)
  })

  it('a pasted copy replaces a file there the one way and copies the rest as cp -a does', () => {
    const box = scratch('paste')
    const source = join(box, 'from/site')
    mkdirSync(join(source, 'sub'), { recursive: true })
    for (const name of HOSTILE) writeFileSync(join(source, name), `new ${name}`, { mode: 0o640 })
    writeFileSync(join(source, 'sub/new.txt'), 'new sub')
    writeFileSync(join(source, 'conf'), 'new conf')
    symlinkSync('conf', join(source, 'alias'))
    ok(`touch -d '2001-02-03 04:05:06' '${source}/-rf' '${source}/sub/new.txt'`)
    const site = join(box, 'into/site')
    mkdirSync(join(site, 'sub'), { recursive: true })
    writeFileSync(join(site, '-rf'), 'old', { mode: 0o600 })
    chownSync(join(site, '-rf'), LOGIN, 0)
    writeFileSync(join(site, 'real.conf'), 'old conf')
    symlinkSync('real.conf', join(site, 'conf'))
    writeFileSync(join(site, 'sub/kept.txt'), 'kept')
    ok(pasteCopyCommands([source], join(box, 'into'))[0])
    for (const name of HOSTILE) expect(readFileSync(join(site, name), 'utf8')).toBe(`new ${name}`)
    const stat = (path) => lstatSync(join(site, path))
    // Replaced: its owner and mode stay, the source's times come along.
    expect([stat('-rf').uid, stat('-rf').gid, stat('-rf').mode & 0o7777]).toEqual([LOGIN, 0, 0o600])
    expect(stat('-rf').mtime.getUTCFullYear()).toBe(2001)
    // New: as cp -a makes it.
    expect(stat("it's").mode & 0o7777).toBe(0o640)
    expect(stat('sub/new.txt').mtime.getUTCFullYear()).toBe(2001)
    expect(readFileSync(join(site, 'sub/kept.txt'), 'utf8')).toBe('kept')
    expect([stat('conf').isSymbolicLink(), readFileSync(join(site, 'real.conf'), 'utf8')]).toEqual([true, 'new conf'])
    expect(readlinkSync(join(site, 'alias'))).toBe('conf')
    expect(readdirSync(site).filter((name) => name.startsWith('.tolvanrik'))).toEqual([])
    expect(pwned()).toBe(false)
  })

  it('a sudo-mode upload that cannot be placed leaves the old file whole and removes its temporary copy', () => {
    const box = scratch('up-fail')
    const dest = join(box, 'www')
    mkdirSync(join(dest, 'site'), { recursive: true })
    const stage = join(box, 'stage')
    mkdirSync(stage)
    writeFileSync(join(stage, 'site'), 'a file where a folder is')
    const result = dash(stagedUploadCommand(stage, 'site', dest))
    expect(result.status).not.toBe(0)
    expect(result.stderr).toMatch(/is a folder/)
    expect(readdirSync(dest)).toEqual(['site'])
    expect(existsSync(stage)).toBe(false)
  })

  describe('saving as root', () => {
    // A small file system of its own, in a mount namespace of this test.
    const inSmallDisk = (script, ...args) =>
      spawnSync('unshare', ['-m', 'dash', '-c', script, ...args], { encoding: 'utf8' })

    it('on a full disk leaves the old file untouched and no temporary copy', () => {
      const disk = scratch('disk')
      const stage = join(root, 'save-stage')
      writeFileSync(stage, 'n'.repeat(40000))
      const path = join(disk, 'tn\n', 'big.conf')
      const save = sudoSaveCommand(stage, path)
      const result = inSmallDisk(
        `mount -t tmpfs -o size=32k tmpfs "$0" || exit 77
mkdir -- "$0/tn
" && head -c 20000 /dev/zero | tr '\\0' o > "$1" && chmod 640 "$1" || exit 78
dash -c "$2"; echo "save=$?"; wc -c < "$1"; ls -A -- "$0/tn
"; stat -c %a -- "$1"`,
        disk,
        path,
        String(save),
      )
      if (result.status === 77) return // no mount here (a container without the right)
      expect(result.stdout).toMatch(/^save=[1-9]\d*\n20000\nbig\.conf\n640\n$/)
      expect(existsSync(stage)).toBe(false)
    })

    // A folder "site" holding a file larger than the room left, over one
    // that fills half the disk.
    it.each([
      ['a folder merged from a stage', (source, disk) => stagedUploadCommand(source, 'site', disk)],
      ['a copy pasted', (source, disk) => pasteCopyCommands([join(source, 'site')], disk)[0]],
    ])('%s onto a full disk keeps each old file whole', (what, command) => {
      const disk = scratch(`${what}-disk`)
      const source = join(root, `${what}-source`)
      mkdirSync(join(source, 'site'), { recursive: true })
      writeFileSync(join(source, 'site/big.conf'), 'n'.repeat(40000))
      const result = inSmallDisk(
        `mount -t tmpfs -o size=32k tmpfs "$0" || exit 77
mkdir -- "$0/site" && head -c 20000 /dev/zero | tr '\\0' o > "$0/site/big.conf" || exit 78
dash -c "$1" 2>&1; echo "exit=$?"; tr -d o < "$0/site/big.conf" | wc -c; wc -c < "$0/site/big.conf"; ls -A -- "$0/site"`,
        disk,
        String(command(source, disk)),
      )
      if (result.status === 77) return
      expect(result.stdout).toMatch(/the disk is full[^\n]*\nexit=[1-9]\d*\n0\n20000\nbig\.conf\n$/)
    })
  })
})

describe.skipIf(!asRoot)('a sudo save', () => {
  it('keeps owner and mode, writes through a link to its file, and keeps a line feed ending the folder name', () => {
    const box = scratch('save\n')
    const file = join(box, 'app.conf')
    writeFileSync(file, 'old\n', { mode: 0o640 })
    chownSync(file, LOGIN, 0)
    symlinkSync(file, join(box, 'link'))
    const stage = join(root, 'stage-save')
    writeFileSync(stage, 'new\n')
    ok(sudoSaveCommand(stage, join(box, 'link')))
    const stat = statSync(file)
    expect([stat.uid, stat.gid, stat.mode & 0o7777]).toEqual([LOGIN, 0, 0o640])
    expect(readFileSync(file, 'utf8')).toBe('new\n')
    expect(lstatSync(join(box, 'link')).isSymbolicLink()).toBe(true)
    expect(readdirSync(box).sort()).toEqual(['app.conf', 'link'])
    expect(existsSync(stage)).toBe(false)
  })
})

describe('the stamp of a file', () => {
  it('changes when the file does, says when it is gone, and refuses a pipe', () => {
    const box = scratch('stamp')
    const file = join(box, 'a')
    writeFileSync(file, 'one')
    const first = ok(fileStampCommand(file))
    writeFileSync(file, 'two')
    expect(ok(fileStampCommand(file))).not.toBe(first)
    expect(ok(fileStampCommand(join(box, 'none'))).trim()).toBe('missing')
    spawnSync('mkfifo', [join(box, 'pipe')])
    expect(dash(fileStampCommand(join(box, 'pipe'))).stderr).toMatch(/only regular files open in the editor/)
  })
})

describe('extracting', () => {
  const gz = (text) => gzipSync(Buffer.from(text))

  it('an archive named only ".gz" unpacks beside itself, never onto itself', () => {
    const box = scratch('gz-only')
    writeFileSync(join(box, '.gz'), gz('inside'))
    const before = readFileSync(join(box, '.gz'))
    ok(extractCommand(join(box, '.gz'), box))
    expect(readFileSync(join(box, '.gz'))).toEqual(before)
    expect(readFileSync(join(box, '.gz.out'), 'utf8')).toBe('inside')
  })

  it.each(HOSTILE)('%j.gz does not replace an existing file unless asked, nor from a damaged archive', (name) => {
    const box = scratch(`gz-${HOSTILE.indexOf(name)}`)
    const archive = join(box, `${name}.gz`)
    writeFileSync(archive, gz('fresh'))
    writeFileSync(join(box, name), 'precious')
    expect(parseExistingNames(ok(extractConflictsCommand(archive, box)))).toEqual([name])
    const refused = dash(extractCommand(archive, box))
    expect(refused.status).not.toBe(0)
    expect(readFileSync(join(box, name), 'utf8')).toBe('precious')
    writeFileSync(archive, gz('fresh').subarray(0, 12))
    expect(dash(extractCommand(archive, box, { replace: true })).status).not.toBe(0)
    expect(readFileSync(join(box, name), 'utf8')).toBe('precious')
    writeFileSync(archive, gz('fresh'))
    ok(extractCommand(archive, box, { replace: true }))
    expect(readFileSync(join(box, name), 'utf8')).toBe('fresh')
    expect(readdirSync(box).sort()).toEqual([name, `${name}.gz`].sort())
    expect(pwned()).toBe(false)
  })

  it('a one-file archive replaces its file the one way: owner and mode kept, a link written through', () => {
    const box = scratch('gz-through')
    writeFileSync(join(box, 'notes.txt.gz'), gz('new notes'))
    writeFileSync(join(box, 'real.txt'), 'old', { mode: 0o640 })
    if (asRoot) chownSync(join(box, 'real.txt'), LOGIN, 0)
    symlinkSync('real.txt', join(box, 'notes.txt'))
    ok(extractCommand(join(box, 'notes.txt.gz'), box, { replace: true }))
    expect(lstatSync(join(box, 'notes.txt')).isSymbolicLink()).toBe(true)
    expect(readFileSync(join(box, 'real.txt'), 'utf8')).toBe('new notes')
    const stat = statSync(join(box, 'real.txt'))
    expect([stat.uid, stat.gid, stat.mode & 0o7777]).toEqual([
      asRoot ? LOGIN : process.getuid(),
      asRoot ? 0 : stat.gid,
      0o640,
    ])
    expect(readdirSync(box).sort()).toEqual(['notes.txt', 'notes.txt.gz', 'real.txt'])
  })

  it('a tar archive names each file it would replace by its bytes, whatever tar escapes in it', () => {
    const names = ['café.txt', 'plain.txt', ...HOSTILE]
    const box = scratch('tar-names')
    mkdirSync(join(box, 'src'))
    for (const name of names) writeFileSync(join(box, 'src', name), 'new')
    ok(`cd '${box}/src' && LC_ALL=C tar -cf ../names.tar .`)
    const dest = join(box, 'dest')
    mkdirSync(dest)
    for (const name of names) writeFileSync(join(dest, name), 'old')
    const listed = parseExistingNames(
      ok(`LC_ALL=C; export LC_ALL\n${extractConflictsCommand(join(box, 'names.tar'), dest)}`),
    )
    expect(listed.sort()).toEqual([...names].sort())
    expect(pwned()).toBe(false)
  })

  it('a tar archive names the files it would replace, keeps them unless asked, and refuses to hold itself', () => {
    const box = scratch('tar')
    mkdirSync(join(box, 'src/sub'), { recursive: true })
    writeFileSync(join(box, 'src/sub/a.txt'), 'new')
    writeFileSync(join(box, 'src/b.txt'), 'new')
    ok(`cd '${box}/src' && tar -czf ../pack.tar.gz sub b.txt`)
    const dest = join(box, 'dest')
    mkdirSync(join(dest, 'sub'), { recursive: true })
    writeFileSync(join(dest, 'sub/a.txt'), 'old')
    const archive = join(box, 'pack.tar.gz')
    expect(parseExistingNames(ok(extractConflictsCommand(archive, dest)))).toEqual(['sub/a.txt'])
    dash(extractCommand(archive, dest))
    expect(readFileSync(join(dest, 'sub/a.txt'), 'utf8')).toBe('old')
    ok(extractCommand(archive, dest, { replace: true }))
    expect(readFileSync(join(dest, 'sub/a.txt'), 'utf8')).toBe('new')

    const own = scratch('tar-self')
    ok(`cd '${own}' && echo x > self.tar && tar -cf ../self-build.tar self.tar && mv ../self-build.tar self.tar`)
    const selfish = dash(extractConflictsCommand(join(own, 'self.tar'), own))
    expect(selfish.status).not.toBe(0)
    expect(selfish.stderr).toMatch(/holds a member of its own name/)
  })
})
