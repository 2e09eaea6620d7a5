import { describe, expect, it } from 'vitest'
import { COMMAND_BYTE_LIMIT } from '../shell.js'
import {
  chmodCommands,
  chownCommands,
  copyToCommands,
  deleteCommands,
  duplicateCommands,
  itemsText,
  moveToCommands,
  newFileCommand,
  newFolderCommand,
  pasteCopyCommands,
  pasteCutCommands,
  renameCommand,
  samePasteKind,
  symlinkCommand,
} from './operations.js'

const texts = (commands) => [commands].flat().map(String)

describe('the command of each operation', () => {
  const two = ['/srv/a', "/srv/it's"]
  it.each([
    ['new folder', newFolderCommand("/srv/it's", 'logs'), ["mkdir -p -- '/srv/it'\\''s/logs'"]],
    [
      'new file',
      newFileCommand('/srv', 'a.txt'),
      [`[ -e '/srv/a.txt' ] && { echo "File already exists" >&2; exit 1; }; touch -- '/srv/a.txt'`],
    ],
    [
      'rename',
      renameCommand('/srv/old', 'new'),
      [
        `[ -e '/srv/new' ] && { echo "A file with that name already exists" >&2; exit 1; }; mv -- '/srv/old' '/srv/new'`,
      ],
    ],
    [
      'delete',
      deleteCommands(two),
      [
        `set -- '/srv/a' '/srv/it'\\''s'; for p do if [ ! -e "$p" ] && [ ! -L "$p" ]; then printf '%s: No such file or directory\\n' "$p" >&2; exit 1; fi; done; rm -rf -- "$@"`,
      ],
    ],
    ['paste a cut', pasteCutCommands(two, '/'), ["mv -- '/srv/a' '/srv/it'\\''s' '/'"]],

    ['move to', moveToCommands(['/a'], '/b/'), ["mkdir -p -- '/b/' && mv -- '/a' '/b/'"]],
    ['permissions', chmodCommands(['/a'], '755', false), ["chmod 755 -- '/a'"]],
    ['permissions into folders', chmodCommands(['/a'], '4755', true), ["chmod -R 4755 -- '/a'"]],
    ['owner', chownCommands(['/a'], 'www-data', '', false), ["chown -- 'www-data' '/a'"]],
    ['owner and group', chownCommands(['/a'], 'u', 'g', true), ["chown -R -- 'u:g' '/a'"]],
    ['symlink', symlinkCommand('/srv/a', '/srv/a-link'), ["ln -s -- '/srv/a' '/srv/a-link'"]],
  ])('%s', (_, commands, expected) => {
    expect(texts(commands)).toEqual(expected)
  })

  it('refuses a mode that is not three or four octal digits', () => {
    for (const mode of ['75', '0888', '755; rm -rf /', 'u+x'])
      expect(() => chmodCommands(['/a'], mode, false)).toThrow()
  })

  it('names one item by its name and more by their count', () => {
    expect(itemsText(['/srv/a'])).toBe('"a"')
    expect(itemsText(['/srv/a', '/srv/b'])).toBe('2 items')
  })
})

describe('a long selection', () => {
  // Ten thousand paths of about a hundred bytes: a megabyte on one line.
  const paths = Array.from({ length: 10000 }, (_, i) => `/var/www/site/uploads/${'x'.repeat(70)}-${i}.jpg`)

  it.each([
    ['delete', () => deleteCommands(paths), /^set -- /, /rm -rf -- "\$@"$/],
    [
      'paste a copy',
      () => pasteCopyCommands(paths, '/srv'),
      /^replace_file\(\) \{/,
      /copy_into "\$p" '\/srv'; done; exit \$r$/,
    ],
    ['paste a cut', () => pasteCutCommands(paths, '/srv'), /^mv -- /, / '\/srv\/'$/],
    [
      'copy to',
      () => copyToCommands(paths, '/b'),
      /\nmkdir -p -- '\/b' \|\| exit\n/,
      /copy_into "\$p" '\/b'; done; exit \$r$/,
    ],
    ['move to', () => moveToCommands(paths, '/b'), /^mkdir -p -- '\/b' && mv -- /, / '\/b\/'$/],
    ['permissions', () => chmodCommands(paths, '644', true), /^chmod -R 644 -- /, null],
    ['owner', () => chownCommands(paths, 'u', 'g', false), /^chown -- 'u:g' /, null],
    // Named twice: as the base of the copy's name and as the source.
    ['duplicate', () => duplicateCommands(paths, '/var/www/site/uploads'), /^b=/, / "\$d"$/, 2],
  ])('%s is split into commands below the byte limit, every path once', (_, build, head, tail, times = 1) => {
    const commands = texts(build())
    expect(commands.length).toBeGreaterThan(10)
    for (const command of commands) {
      expect(new TextEncoder().encode(command).length).toBeLessThanOrEqual(COMMAND_BYTE_LIMIT)
      expect(command).toMatch(head)
      if (tail) expect(command).toMatch(tail)
    }
    const all = commands.join(' ')
    for (const i of [0, 4999, 9999]) expect(all.split(`-${i}.jpg'`).length - 1).toBe(times)
  })
})

it.each([
  [{ mode: 'copy', paths: ['/srv/a', '/srv/b'] }, '/srv', 'duplicate'],
  [{ mode: 'copy', paths: ['/srv/a', '/etc/b'] }, '/srv', 'copy'],
  [{ mode: 'copy', paths: ['/srv/a'] }, '/tmp', 'copy'],
  [{ mode: 'cut', paths: ['/srv/a'] }, '/srv', 'move'],
])('pasting %o into %s is a %s', (clipboard, cwd, kind) => {
  expect(samePasteKind(clipboard, cwd)).toBe(kind)
})
