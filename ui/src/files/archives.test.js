import { describe, expect, it } from 'vitest'
import { spawnSync } from 'node:child_process'
import { mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import {
  archiveBaseName,
  archiveFailureText,
  archiveKind,
  compressCommand,
  compressCommands,
  extractCommand,
} from './archives.js'

it.each([
  ['backup.TAR.GZ', 'tar.gz'],
  ['x.tgz', 'tar.gz'],
  ['x.tbz', 'tar.bz2'],
  ['x.tar.bz2', 'tar.bz2'],
  ['x.txz', 'tar.xz'],
  ['x.tar.zst', 'tar.zst'],
  ['x.tar', 'tar'],
  ['x.ZIP', 'zip'],
  ['x.7z', '7z'],
  ['x.rar', 'rar'],
  ['log.gz', 'gz'],
  ['log.bz2', 'bz2'],
  ['log.xz', 'xz'],
  ['log.zst', 'zst'],
  ['notes.txt', null],
])('%s is %s', (name, kind) => {
  expect(archiveKind(name)).toBe(kind)
})

it.each([
  ['site.tar.gz', 'site'],
  ['site.TGZ', 'site'],
  ['.zip', '.zip'],
  ['a.gz', 'a'],
  ['plain', 'plain'],
])('%s unpacks to %s', (name, base) => {
  expect(archiveBaseName(name)).toBe(base)
})

describe('extract commands', () => {
  it.each([
    ['/srv/a.tar.gz', false, "tar -xzf '/srv/a.tar.gz' -C '/srv' --keep-old-files"],
    ['/srv/a.tar.gz', true, "tar -xzf '/srv/a.tar.gz' -C '/srv'\n"],
    ['/srv/a.tar.zst', false, "tar --zstd -xf '/srv/a.tar.zst' -C '/srv' --keep-old-files"],
    ['/srv/a.zip', false, "unzip -n -q '/srv/a.zip' -d '/srv'"],
    ['/srv/a.zip', true, "unzip -o -q '/srv/a.zip' -d '/srv'"],
    ['/srv/a.7z', false, "7z x -y -aos -o'/srv' '/srv/a.7z'"],
    ['/srv/a.rar', true, "unrar x -o+ '/srv/a.rar' '/srv'/"],
    ['/srv/a.gz', false, 'replace_file -- "$o" gzip -dc -- "$a"'],
  ])('%s (replacing: %s)', (path, replace, part) => {
    expect(String(extractCommand(path, '/srv', { replace }))).toContain(part)
  })

  it('refuses an unknown kind', () => {
    expect(String(extractCommand('/srv/notes.txt', '/srv'))).toBe('echo "Unsupported archive format" >&2; exit 1')
  })

  it("quotes a folder named it's", () => {
    expect(String(extractCommand("/srv/it's/a.tar", "/srv/it's"))).toContain("-C '/srv/it'\\''s'")
  })
})

it('compress gives each item as ./name, so a name with a dash is no option', () => {
  expect(String(compressCommand('/srv', ['-rf', 'a b'], 'out.zip', 'zip'))).toMatch(
    /\ncd -- '\/srv' && replace_file -- 'out\.zip' zip -r -q - '\.\/-rf' '\.\/a b'$/,
  )
})

describe('compressing over an archive of the same name', () => {
  // tar fails on an item that is gone (zip only warns).
  it.each(['tar.gz', 'tar.xz', 'tar'])(
    'keeps the old %s until the new one is whole, and leaves no cut one',
    (format) => {
      const dir = mkdtempSync(join(tmpdir(), 'compress-'))
      try {
        writeFileSync(join(dir, 'a.txt'), 'a')
        writeFileSync(join(dir, `old.${format}`), 'the old backup')
        const run = (names) => spawnSync('sh', ['-c', String(compressCommand(dir, names, `old.${format}`, format))])
        expect(run(['a.txt', 'missing']).status).not.toBe(0)
        expect(readFileSync(join(dir, `old.${format}`), 'utf8')).toBe('the old backup')
        expect(readdirSync(dir).sort()).toEqual(['a.txt', `old.${format}`])
        expect(run(['a.txt']).status).toBe(0)
        expect(readFileSync(join(dir, `old.${format}`), 'utf8')).not.toBe('the old backup')
        expect(readdirSync(dir).sort()).toEqual(['a.txt', `old.${format}`])
      } finally {
        rmSync(dir, { recursive: true, force: true })
      }
    },
  )
})

it.each([
  ['sh: 1: unzip: not found', '"unzip" is not installed on the server.'],
  ['bash: line 1: 7z: command not found', '"7z" is not installed on the server.'],
  ['tar: a.tar: Cannot open', 'tar: a.tar: Cannot open'],
  ['   ', 'Extraction failed'],
  ['x'.repeat(500), 'x'.repeat(400)],
])('a failure reading %j says %j', (output, text) => {
  expect(archiveFailureText(output, ['unzip', '7z', 'unrar', 'zstd', 'xz', 'bzip2'], 'Extraction failed')).toBe(text)
})

describe('a selection too long for one command', () => {
  const names = Array.from({ length: 600 }, (_, i) => `file ${i}`)

  it.each(['tar.gz', 'tar', 'zip'])('makes the same %s archive in parts below the limit', (format) => {
    const dir = mkdtempSync(join(tmpdir(), 'compress-'))
    try {
      for (const name of names) writeFileSync(join(dir, name), name)
      const commands = compressCommands(dir, names, `out.${format}`, format, { limit: 4096 })
      expect(commands.length).toBeGreaterThan(2)
      for (const command of commands) {
        expect(new TextEncoder().encode(String(command)).length).toBeLessThanOrEqual(4096)
        if (format === 'zip' && spawnSync('which', ['zip']).status !== 0) return
        const run = spawnSync('sh', ['-c', String(command)], { encoding: 'utf8' })
        expect(run.stderr).toBe('')
        expect(run.status).toBe(0)
      }
      const list =
        format === 'zip'
          ? spawnSync('unzip', ['-Z1', join(dir, 'out.zip')], { encoding: 'utf8' }).stdout
          : spawnSync('tar', ['-tf', join(dir, `out.${format}`)], { encoding: 'utf8' }).stdout
      expect(
        list
          .split('\n')
          .filter(Boolean)
          .map((n) => n.replace(/^\.\//, ''))
          .sort(),
      ).toEqual([...names].sort())
      expect(readFileSync(join(dir, 'file 7'), 'utf8')).toBe('file 7')
    } finally {
      rmSync(dir, { recursive: true, force: true })
    }
  })

  it('answers the one command when it fits', () => {
    expect(compressCommands('/srv', ['a'], 'a.tar', 'tar')).toEqual([compressCommand('/srv', ['a'], 'a.tar', 'tar')])
  })
})
