import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { readFixture } from '../testing/fixtures.js'
import { realCoreUnavailable, startRealCore } from '../testing/realCore.js'
import { sh } from '../shell.js'
import { createFileBrowser } from './fileBrowser.js'
import {
  breadcrumbs,
  clickSelection,
  listingErrorText,
  operationSudoTip,
  withSudoTip,
  listingCommand,
  listingReader,
  nextSort,
  orderListing,
  ownerNamesCommand,
  parseListing,
  parseOwnerNames,
  permissionString,
  prepareListing,
  resolvePath,
  statusText,
  steppedSelection,
  sudoTip,
  typeAheadIndex,
  visibleEntries,
} from './listing.js'

const fixture = (name) => readFixture(import.meta.url, name)
const byName = (listing) => Object.fromEntries(listing.entries.map((entry) => [entry.name, entry]))

describe('parsing a listing', () => {
  it('reads every member of a real folder, with odd names, links and special files', () => {
    const listing = parseListing(fixture('listing-sample.bin'))
    expect(listing.cwd).toBe('/tmp/listing-sample')
    const entries = byName(listing)
    expect(Object.keys(entries).sort()).toEqual(
      [
        '.hidden',
        'a name with blanks',
        'dangling',
        "it's",
        'line\nfeed',
        'link-to-dir',
        'link-to-file',
        'notes.txt',
        'pipe',
        'setuid',
        'shared',
        'sub',
      ].sort(),
    )
    expect(entries['line\nfeed']).toMatchObject({ path: '/tmp/listing-sample/line\nfeed', type: 'f', isDir: false })
    expect(entries['notes.txt']).toMatchObject({ size: 6, mode: '644', owner: 'root', group: 'root', target: '' })
    expect(Number.isInteger(entries['notes.txt'].mtime)).toBe(true)
    expect(entries['link-to-dir']).toMatchObject({ type: 'l', target: 'sub', targetType: 'd', isDir: true })
    expect(entries.dangling).toMatchObject({ type: 'l', target: 'missing', targetType: 'N', isDir: false })
    expect(entries['link-to-file']).toMatchObject({ targetType: 'f', isDir: false })
    expect(entries.shared).toMatchObject({ type: 'd', mode: '1777', isDir: true })
    expect(entries.pipe.type).toBe('p')
  })

  it('leaves out files still being written, and only those', () => {
    const entry = (name) => [name, 'f', '1', '644', '0', '0', '1.5', '', ''].map((field) => `${field}\0`).join('')
    const names = [
      '.report.pdf.0badf00d.part',
      '.tolvanrik-replace-4242-AbCd1234',
      '.report.pdf.part',
      '.x.0BADF00D.part',
      '.tolvanrik-replace-x',
      'report.pdf.0badf00d.part',
    ]
    const listing = parseListing(`/srv\0${names.map(entry).join('')}`)
    expect(listing.entries.map((e) => e.name)).toEqual(names.slice(2))
  })

  it('read as it arrives, gives the same listing wherever the pieces are cut', async () => {
    const text = fixture('listing-sample.bin')
    const whole = parseListing(text)
    const read = async (pieces) => {
      const reader = listingReader()
      for (const piece of pieces) reader.push(piece)
      return reader.end()
    }
    for (let cut = 0; cut <= text.length; cut++) {
      expect(await read([text.slice(0, cut), text.slice(cut)])).toEqual(whole)
    }
    expect(await read([...text])).toEqual(whole)
    expect(await read([])).toEqual({ cwd: '/', entries: [] })
    // An entry cut off at the end is left out, as it is from a whole output.
    const cutOff = text.slice(0, text.lastIndexOf('\0', text.length - 2) + 1)
    expect(await read([cutOff.slice(0, 100), cutOff.slice(100)])).toEqual(parseListing(cutOff))
    expect((await read([cutOff])).entries.length).toBe(whole.entries.length - 1)
  })

  it('an empty folder gives its path and no entries; an empty path is the root', () => {
    expect(parseListing(fixture('listing-empty.bin'))).toEqual({ cwd: '/tmp/listing-empty', entries: [] })
    expect(parseListing('\0').cwd).toBe('/')
    expect(parseListing('/\0a\0f\0').entries).toEqual([])
  })

  it('quotes the folder, also one named with a quote or a leading dash', () => {
    expect(String(listingCommand("/srv/it's"))).toMatch(/^cd -- '\/srv\/it'\\''s' 2>\/dev\/null \|\| /)
  })
})

it.each([
  [{ type: 'd', mode: '1777' }, 'drwxrwxrwt'],
  [{ type: 'f', mode: '4644' }, '-rwSr--r--'],
  [{ type: 'f', mode: '4755' }, '-rwsr-xr-x'],
  [{ type: 'f', mode: '2750' }, '-rwxr-s---'],
  [{ type: 'd', mode: '1770' }, 'drwxrwx--T'],
  [{ type: 'l', mode: '777' }, 'lrwxrwxrwx'],
  [{ type: 'p', mode: '644' }, '-rw-r--r--'],
  [{ type: 'f', mode: '0' }, '----------'],
])('permission text of %o is %s', (entry, text) => {
  expect(permissionString(entry)).toBe(text)
})

const entry = (name, extra = {}) => ({
  name,
  path: `/d/${name}`,
  isDir: false,
  size: 0,
  mtime: 0,
  mode: '644',
  owner: 'root',
  ...extra,
})

describe('the rows shown', () => {
  const names = (list) => list.map((e) => e.name)

  it('folders first, names in natural order ignoring case, in both directions', () => {
    const list = [
      entry('file10'),
      entry('File2'),
      entry('zdir', { isDir: true }),
      entry('adir', { isDir: true }),
      entry('file1'),
    ]
    expect(names(visibleEntries(list))).toEqual(['adir', 'zdir', 'file1', 'File2', 'file10'])
    expect(names(visibleEntries(list, { sort: { key: 'name', dir: -1 } }))).toEqual([
      'zdir',
      'adir',
      'file10',
      'File2',
      'file1',
    ])
  })

  it('by size descending keeps folders first and breaks ties by name ascending', () => {
    const list = [
      entry('b', { size: 5 }),
      entry('a', { size: 5 }),
      entry('c', { size: 9 }),
      entry('d', { isDir: true, size: 1 }),
    ]
    expect(names(visibleEntries(list, { sort: { key: 'size', dir: -1 } }))).toEqual(['d', 'c', 'a', 'b'])
  })

  it('orders by name as the collators do, names they hold equal by the plain order', () => {
    const natural = new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' })
    const plain = new Intl.Collator()
    const given = ['b-2.log', 'B-10.log', 'b_1', 'a.txt', 'A.txt', 'é', 'e', 'E', 'x 1', 'x1', 'x01', '10', '9', '_']
    const expected = [...given].sort((a, b) => natural.compare(a, b) || plain.compare(a, b))
    const list = given.map((name) => entry(name, { size: 1 }))
    expect(names(visibleEntries(list))).toEqual(expected)
    expect(names(visibleEntries(list, { sort: { key: 'name', dir: -1 } }))).toEqual(
      [...given].sort((a, b) => -natural.compare(a, b) || plain.compare(a, b)),
    )
    expect(names(visibleEntries(list, { sort: { key: 'size', dir: -1 } }))).toEqual(
      [...given].sort((a, b) => plain.compare(a, b)),
    )
  })

  it('a large listing prepared in slices sorts as one prepared at once', async () => {
    const make = () =>
      Array.from({ length: 5000 }, (_, i) =>
        entry(`n${(i * 7919) % 5003}${i % 3 ? 'a' : 'A'}`, {
          path: `/d/${i}`,
          isDir: i % 11 === 0,
          size: (i * 31) % 97,
          mode: ['644', '755'][i % 2],
          owner: ['root', 'u'][(i % 3) % 2],
          group: 'g',
        }),
      )
    const sliced = await prepareListing(make())
    const atOnce = make()
    for (const key of ['name', 'size', 'mode', 'owner'])
      for (const dir of [1, -1]) {
        const paths = (list) => visibleEntries(list, { sort: { key, dir } }).map((e) => e.path)
        expect(paths(sliced), `${key} ${dir}`).toEqual(paths(atOnce))
      }
  })

  it('hides dotfiles when asked and filters by a part of the name in any case', () => {
    const list = [entry('.env'), entry('README.md'), entry('readme.old'), entry('other')]
    expect(names(visibleEntries(list, { showHidden: false }))).toEqual(['other', 'README.md', 'readme.old'])
    expect(names(visibleEntries(list, { filter: 'ReadMe' }))).toEqual(['README.md', 'readme.old'])
  })

  it('every sort of a listing with many ties orders as the comparison of the fields does', async () => {
    // Few distinct names, sizes, times, modes and owners, so that every step
    // of the tie-break is taken; a seeded generator, so that a failure repeats.
    let seed
    const pick = (list) => list[(seed = (seed * 48271) % 2147483647) % list.length]
    const stems = ['a', 'A', 'b', 'é', 'e', 'x1', 'x01', 'x10', 'X2', '.hid', '_']
    const make = () => (
      (seed = 7),
      Array.from({ length: 600 }, (_, i) =>
        entry(`${pick(stems)}${pick(['', '', '1', '2', '10'])}`, {
          path: `/d/${i}`,
          isDir: pick([false, false, false, true]),
          size: pick([0, 0, 5, 4096, 2 ** 40, 7]),
          mtime: pick([0, 1700000000, 1700000001, 1]),
          mode: pick(['644', '755', '600']),
          owner: pick(['root', 'u', 'www']),
          group: pick(['root', 'u']),
        }),
      )
    )
    const list = make()
    const natural = new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' })
    const plain = new Intl.Collator()
    const field = {
      name: (a, b) => natural.compare(a.name, b.name),
      size: (a, b) => a.size - b.size,
      mtime: (a, b) => a.mtime - b.mtime,
      mode: (a, b) => plain.compare(a.mode, b.mode),
      owner: (a, b) => plain.compare(`${a.owner}:${a.group}`, `${b.owner}:${b.group}`),
    }
    for (const key of Object.keys(field))
      for (const dir of [1, -1]) {
        const expected = list
          .map((e, i) => [e, i])
          .sort(
            ([a, i], [b, j]) =>
              (a.isDir === b.isDir ? 0 : a.isDir ? -1 : 1) ||
              dir * field[key](a, b) ||
              plain.compare(a.name, b.name) ||
              i - j,
          )
          .map(([e]) => e.path)
        expect(
          visibleEntries(list, { sort: { key, dir } }).map((e) => e.path),
          `${key} ${dir}`,
        ).toEqual(expected)
        // The first view of a listing, ordered ahead of its frame, and the
        // sorts after it.
        const first = make()
        await prepareListing(first)
        await orderListing(first, { key, dir })
        expect(
          visibleEntries(first, { sort: { key, dir } }).map((e) => e.path),
          `first ${key} ${dir}`,
        ).toEqual(expected)
        expect(visibleEntries(first, { sort: { key: 'size', dir } }).map((e) => e.path)).toEqual(
          visibleEntries(list, { sort: { key: 'size', dir } }).map((e) => e.path),
        )
      }
  })

  it.each([
    ['bc', []],
    ['ab', ['ab', 'xab']],
    ['b', ['ab', 'xab', 'b']],
    ['c', ['cd']],
    ['\0', []],
    ['AB', ['ab', 'xab']],
  ])('the filter %j matches within one name, never across two', (filter, expected) => {
    const list = ['ab', 'cd', 'xab', 'b'].map((name) => entry(name))
    const shown = visibleEntries(list, { filter, sort: { key: 'size', dir: 1 } })
    expect(names(shown).sort()).toEqual([...expected].sort())
  })

  it('a filter typed a key at a time, then taken back, shows what each text passes', () => {
    // Enough other names that the few passing are narrowed by themselves.
    const others = Array.from({ length: 60 }, (_, i) => `zz${i}`)
    const list = ['app.log', 'apple', 'Apply.txt', 'banana', '.apt', 'map', ...others].map((name) => entry(name))
    const steps = ['a', 'ap', 'app', 'appl', 'apple', 'appl', 'ap', 'p', 'pp', '']
    for (const showHidden of [true, false])
      for (const filter of steps) {
        const expected = list
          .filter((e) => (showHidden || !e.name.startsWith('.')) && e.name.toLowerCase().includes(filter))
          .map((e) => e.name)
        expect(names(visibleEntries(list, { filter, showHidden })).sort(), `${filter} ${showHidden}`).toEqual(
          expected.sort(),
        )
      }
  })

  it('a header click turns the current key round and starts a new one ascending', () => {
    expect(nextSort({ key: 'name', dir: 1 }, 'name')).toEqual({ key: 'name', dir: -1 })
    expect(nextSort({ key: 'name', dir: -1 }, 'size')).toEqual({ key: 'size', dir: 1 })
  })
})

describe('selection', () => {
  const visible = ['a', 'b', 'c', 'd'].map((name) => entry(name))
  const click = (selection, anchor, path, options) =>
    clickSelection({ selection: new Set(selection), anchor, visible, path, ...options })

  it('a plain click selects one entry and anchors there', () => {
    expect(click(['/d/a', '/d/b'], '/d/a', '/d/c')).toEqual({ selection: new Set(['/d/c']), anchor: '/d/c' })
  })
  it('Ctrl toggles and moves the anchor', () => {
    expect(click(['/d/a'], '/d/a', '/d/c', { toggle: true })).toEqual({
      selection: new Set(['/d/a', '/d/c']),
      anchor: '/d/c',
    })
    expect(click(['/d/a', '/d/c'], '/d/a', '/d/c', { toggle: true })).toEqual({
      selection: new Set(['/d/a']),
      anchor: '/d/c',
    })
  })
  it('Shift adds the range from the anchor, either way, and keeps the anchor', () => {
    expect(click(['/d/a'], '/d/d', '/d/b', { range: true })).toEqual({
      selection: new Set(['/d/a', '/d/b', '/d/c', '/d/d']),
      anchor: '/d/d',
    })
  })
  it('Shift without an anchor selects only the entry and anchors there', () => {
    expect(click([], null, '/d/b', { range: true })).toEqual({ selection: new Set(['/d/b']), anchor: '/d/b' })
  })
  it('the status counts the rows and sums the selected files, not folders', () => {
    const format = (n) => `${n} B`
    expect(statusText(4, [], format)).toBe('4 items')
    expect(statusText(4, [entry('a', { size: 3 }), entry('b', { isDir: true, size: 4096 })], format)).toBe(
      '4 items, 2 selected (3 B)',
    )
  })
})

describe('paths', () => {
  it.each([
    ['~', '/home/u'],
    ['~/logs', '/home/u/logs'],
    ['', '/'],
    ['  /etc  ', '/etc'],
    ['~other', '~other'],
  ])('%j goes to %j', (path, expected) => {
    expect(resolvePath(path, '/home/u')).toBe(expected)
  })
  it('without a home, "~" is the root', () => {
    expect(resolvePath('~/x', '')).toBe('/x')
  })
  it('breadcrumbs lead to every prefix', () => {
    expect(breadcrumbs('/var/log')).toEqual([
      { label: '/', path: '/' },
      { label: 'var', path: '/var' },
      { label: 'log', path: '/var/log' },
    ])
    expect(breadcrumbs('/')).toEqual([{ label: '/', path: '/' }])
  })
  it('a refused listing gets the sudo tip only where sudo would help', () => {
    const text = "find: './x': Permission denied"
    expect(listingErrorText(text, { sudo: false, isRoot: false })).toBe(
      `${text}\nTip: enable "sudo" mode to browse as root.`,
    )
    expect(listingErrorText(text, { sudo: false, isRoot: true })).toBe(text)
    expect(listingErrorText(text, { sudo: true, isRoot: false })).toBe(text)
    expect(listingErrorText('No such file or directory', { sudo: false, isRoot: false })).toBe(
      'No such file or directory',
    )
  })
  it('a refused file operation gets the tip to change files as root', () => {
    const text = "mkdir: cannot create directory '/etc/x': Permission denied"
    expect(withSudoTip(text, { sudo: false, isRoot: false }, operationSudoTip)).toBe(
      `${text}\nTip: enable "sudo" mode to change files as root.`,
    )
    expect(withSudoTip(text, { sudo: true, isRoot: false }, operationSudoTip)).toBe(text)
  })
})

describe.skipIf(realCoreUnavailable())('through the real core and the test server', () => {
  let core
  let home
  beforeAll(async () => {
    core = await startRealCore({ sudo: true })
    home = core.session.info.home
    await core.session.run(
      sh`cd -- ${home} && mkdir -p "box/in dir" && printf x > "box/$(printf 'two\nlines')" && ln -s nowhere box/dangling && ln -s "in dir" box/dirlink && mkdir -p box/locked && chmod 711 box/locked && mkdir -p box/empty`,
    )
  })
  afterAll(async () => core?.stop(), 30000)

  it('lists a folder with a line feed in a name, a dangling link and a link to a folder', async () => {
    const listing = parseListing(await core.session.run(listingCommand(`${home}/box`)))
    expect(listing.cwd).toBe(`${home}/box`)
    const entries = byName(listing)
    expect(entries['two\nlines']).toMatchObject({ type: 'f', size: 1 })
    // Owners come as ids, named once per distinct id.
    const { uid, gid } = entries['two\nlines']
    const names = parseOwnerNames(await core.session.run(ownerNamesCommand([uid], [gid])))
    expect(names.users.get(uid)).toBe(core.sshd.user)
    expect(names.groups.has(gid)).toBe(true)
    expect(entries.dangling).toMatchObject({ targetType: 'N', isDir: false })
    expect(entries.dirlink).toMatchObject({ type: 'l', isDir: true, target: 'in dir' })
    expect(parseListing(await core.session.run(listingCommand(`${home}/box/empty`))).entries).toEqual([])
  })

  it('a folder only root may read fails as a whole without sudo and lists with it', async () => {
    await core.session.sudo(sh`chown root:root ${`${home}/box/locked`} && touch ${`${home}/box/locked/secret`}`)
    await expect(core.session.run(listingCommand(`${home}/box/locked`))).rejects.toThrow(/Permission denied/)
    const listing = parseListing(await core.session.sudo(listingCommand(`${home}/box/locked`)))
    expect(listing.entries.map((e) => e.name)).toEqual(['secret'])
  })

  it.each([
    ['a folder it may not enter', 'closed', /^cd: .*\/box\/closed: Permission denied$/],
    ['a missing folder', 'missing', /^cd: .*\/box\/missing: No such file or directory$/],
    ['a file', 'plain', /^cd: .*\/box\/plain: Not a directory$/],
  ])('says why it cannot list %s, whatever the login shell', async (_what, name, message) => {
    const box = `${home}/box`
    await core.session.sudo(
      sh`cd -- ${box} && mkdir -p closed && chown root:root closed && chmod 700 closed && touch plain`,
    )
    await expect(core.session.run(listingCommand(`${home}/box/${name}`))).rejects.toThrow(message)
  })

  it('the file manager streams a listing in many pieces, says why one fails and lists as root in sudo mode', async () => {
    const box = `${home}/box`
    // Long names, so that the output spans many of the stream's pieces.
    await core.session.run(
      sh`mkdir -p ${`${box}/many`} && cd ${`${box}/many`} && seq 1 3000 | sed 's/^/a-long-name-to-fill-the-pieces-of-the-stream-/' | xargs touch`,
    )
    await core.session.sudo(sh`chown root:root ${`${box}/locked`} && touch ${`${box}/locked/secret`}`)
    const fields = (entries) =>
      entries.map((e) => [e.path, e.type, e.size, e.mode, e.uid, e.mtime, e.target, e.isDir]).sort()
    const browser = createFileBrowser(core.session)
    for (const folder of [box, `${box}/many`]) {
      await browser.browse(folder)
      expect(browser.state).toMatchObject({ cwd: folder, error: '' })
      const whole = parseListing(await core.session.run(listingCommand(folder)))
      expect(fields(browser.state.entries)).toEqual(fields(whole.entries))
    }
    expect(browser.state.entries.length).toBe(3000)
    expect(browser.state.entries[0].owner).toBe(core.sshd.user)

    await browser.browse(`${box}/missing`)
    expect(browser.state.error).toMatch(/^cd: .*\/box\/missing: No such file or directory$/)
    await browser.browse(`${box}/locked`)
    expect(browser.state.error).toBe(`find: '.': Permission denied\n${sudoTip}`)
    browser.state.sudo = true
    await browser.browse(`${box}/locked`)
    expect(browser.state.error).toBe('')
    expect(browser.state.entries.map((e) => [e.name, e.owner])).toEqual([['secret', 'root']])
  })
})

describe('moving the selection from the keyboard', () => {
  const rows = ['alpha', 'beta', 'Bravo', 'charlie', 'delta'].map((name) => ({ name, path: `/srv/${name}` }))
  const at = (name) => (name ? `/srv/${name}` : null)

  it.each([
    // cursor, step, extend, anchor → selected names
    [null, 1, false, null, ['alpha']],
    [null, -1, false, null, ['delta']],
    ['beta', 1, false, 'beta', ['Bravo']],
    ['alpha', -1, false, 'alpha', ['alpha']],
    ['delta', 1, false, 'delta', ['delta']],
    ['beta', 2, true, 'beta', ['beta', 'Bravo', 'charlie']],
    ['Bravo', -2, true, 'Bravo', ['alpha', 'beta', 'Bravo']],
    ['beta', Infinity, false, 'beta', ['delta']],
    ['charlie', -Infinity, true, 'charlie', ['alpha', 'beta', 'Bravo', 'charlie']],
  ])('from %j by %s (Shift %s, anchor %j) selects %j', (cursor, step, extend, anchor, names) => {
    const next = steppedSelection({ visible: rows, anchor: at(anchor), cursor: at(cursor), step, extend })
    expect([...next.selection]).toEqual(names.map(at))
    expect(next.cursor).toBe(at(names[step > 0 ? names.length - 1 : 0]))
  })

  it.each([
    [null, 'b', 'beta'],
    ['beta', 'b', 'Bravo'],
    ['Bravo', 'b', 'beta'],
    ['beta', 'bb', 'Bravo'],
    ['alpha', 'br', 'Bravo'],
    ['alpha', 'DEL', 'delta'],
    ['alpha', 'x', null],
  ])('from %j, typing %j goes to %j', (cursor, typed, name) => {
    const index = typeAheadIndex(rows, at(cursor), typed)
    expect(index === -1 ? null : rows[index].name).toBe(name)
  })
})
