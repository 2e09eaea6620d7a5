import { describe, it, expect } from 'vitest'
import {
  tokenizeOutput,
  TerminalHighlighter,
  logSegments,
  stripAnsi,
  escapeSequenceEnd,
  eraseOverwritten,
} from './highlight.js'
import aptGet from './fixtures/apt-get.txt?raw'
import systemctl from './fixtures/systemctl.txt?raw'
import journalctl from './fixtures/journalctl.txt?raw'
import dockerPs from './fixtures/docker-ps.txt?raw'
import nginxTest from './fixtures/nginx-t.txt?raw'

const fixtures = {
  'apt-get.txt': aptGet,
  'systemctl.txt': systemctl,
  'journalctl.txt': journalctl,
  'docker-ps.txt': dockerPs,
  'nginx-t.txt': nginxTest,
}
const fixture = (name) => fixtures[name]
const kinded = (text) =>
  tokenizeOutput(text)
    .filter((t) => t.k)
    .map((t) => [t.t, t.k])
const bytes = (text) => new TextEncoder().encode(text)
const E = '\x1b'
const red = (word) => `${E}[91m${word}${E}[39m`

describe('tokenizeOutput', () => {
  it.each([
    [
      'connect to host 10.0.0.5 port 22: Connection refused',
      [
        ['10.0.0.5', 'ip'],
        ['22', 'num'],
        ['refused', 'err'],
      ],
    ],
    [
      'FATAL ERROR',
      [
        ['FATAL', 'err'],
        ['ERROR', 'err'],
      ],
    ],
    [
      'root@web-1:/etc/nginx# ',
      [
        ['root@web-1', 'root'],
        ['/etc/nginx', 'path'],
      ],
    ],
    [
      'deploy@web-1:~$ ',
      [
        ['deploy@web-1', 'user'],
        ['~', 'path'],
      ],
    ],
    ['Root@web-1 ', [['Root@web-1', 'user']]],
    ['commit 3f9a2b1c merged', [['3f9a2b1c', 'hash']]],
    ['commit 3F9A2B1C merged', []],
    ['id 123e4567-e89b-12d3-a456-426614174000', [['123e4567-e89b-12d3-a456-426614174000', 'hash']]],
    ['see https://example.com/docs/a.html.', [['https://example.com/docs/a.html', 'url']]],
    [
      'mac 02:42:ac:11:00:02 and ::1',
      [
        ['02:42:ac:11:00:02', 'ip'],
        ['::1', 'ip'],
      ],
    ],
    [
      'Deprecated: warning',
      [
        ['Deprecated', 'warn'],
        ['warning', 'warn'],
      ],
    ],
    [
      'INFO: disk 93% used, 1.5GiB free in 250ms',
      [
        ['INFO', 'info'],
        ['93%', 'num'],
        ['1.5GiB', 'num'],
        ['250ms', 'num'],
      ],
    ],
    [
      'cat: ./notes.txt: No such file or directory',
      [
        ['./notes.txt', 'path'],
        ['No such file or directory', 'err'],
      ],
    ],
  ])('%j', (text, expected) => {
    expect(kinded(text)).toEqual(expected)
  })

  it('splits a root prompt into user and host, the colon, and the path', () => {
    expect(tokenizeOutput('root@db:/var/lib')).toEqual([
      { t: 'root@db', k: 'root' },
      { t: ':', k: null },
      { t: '/var/lib', k: 'path' },
    ])
  })

  it.each(['apt-get.txt', 'systemctl.txt', 'journalctl.txt', 'docker-ps.txt', 'nginx-t.txt'])(
    'covers every character of %s in order',
    (name) => {
      const text = fixture(name)
      expect(
        tokenizeOutput(text)
          .map((t) => t.t)
          .join(''),
      ).toBe(text)
    },
  )

  it('marks what matters in real output', () => {
    const apt = kinded(fixture('apt-get.txt'))
    expect(apt).toContainEqual(['E:', 'err'])
    expect(apt).toContainEqual(['W:', 'warn'])
    expect(apt).toContainEqual(['http://mirror.example/debian', 'url'])

    const systemctl = kinded(fixture('systemctl.txt'))
    expect(systemctl).toContainEqual(['/lib/systemd/system/nginx.service', 'path'])
    expect(systemctl).toContainEqual(['failed', 'err'])
    expect(systemctl).toContainEqual(['2024-01-05 10:00:01', 'time'])

    const journal = kinded(fixture('journalctl.txt'))
    expect(journal).toContainEqual(['Jan  5 10:00:09', 'time'])
    expect(journal).toContainEqual(['203.0.113.7', 'ip'])
    expect(journal).toContainEqual(['2001:db8::7', 'ip'])
    expect(journal).toContainEqual(['Accepted', 'ok'])

    const docker = kinded(fixture('docker-ps.txt'))
    expect(docker).toContainEqual(['3f2a9c1b7d4e', 'hash'])
    expect(docker).toContainEqual(['0.0.0.0:80', 'ip'])
    expect(docker).toContainEqual(['healthy', 'ok'])

    expect(kinded(fixture('nginx-t.txt'))).toEqual([
      ['emerg', 'err'],
      ['"servr_name"', 'str'],
      ['/etc/nginx/sites-enabled/default', 'path'],
      ['12', 'num'],
      ['/etc/nginx/nginx.conf', 'path'],
      ['failed', 'err'],
    ])
  })
})

describe('escapeSequenceEnd', () => {
  it.each([
    ['a lone ESC', E, 0, -1],
    ['a colour', `${E}[31mx`, 0, 5],
    ['an unfinished colour', `${E}[31`, 0, -1],
    ['a private mode', `x${E}[?1049h!`, 1, 9],
    ['a title ended by BEL', `${E}]0;title\x07x`, 0, 10],
    ['a title ended by ST', `${E}]0;t${E}\\x`, 0, 7],
    ['a title cut by another sequence', `${E}]0;t${E}[0m`, 0, 5],
    ['a title ending in ESC', `${E}]0;t${E}`, 0, -1],
    ['an unfinished title', `${E}]0;title`, 0, -1],
    ['a character set', `${E}(Bx`, 0, 3],
    ['an unfinished character set', `${E}(`, 0, -1],
    ['a full reset', `${E}cx`, 0, 2],
    ['an endless control sequence', `${E}[${'1;'.repeat(300)}`, 0, 513],
    ['a short unfinished control sequence', `${E}[${'1;'.repeat(200)}`, 0, -1],
  ])('%s', (_name, text, i, end) => {
    expect(escapeSequenceEnd(text, i)).toBe(end)
  })
})

describe('TerminalHighlighter', () => {
  it('colours a line and restores only the foreground', () => {
    const h = new TerminalHighlighter()
    expect(h.write(bytes('Connection refused\r\n'))).toBe(`Connection ${red('refused')}\r\n`)
  })

  it('leaves chunks of fewer than 3 characters alone', () => {
    const h = new TerminalHighlighter()
    expect(h.write(bytes('ok'))).toBe('ok')
    expect(h.write(bytes('ok\n'))).toBe(`${E}[92mok${E}[39m\n`)
  })

  it.each([
    ['nothing', '', true],
    ['SGR 31', `${E}[31m`, false],
    ['SGR 31 then 0', `${E}[31m${E}[0m`, true],
    ['SGR 31 then empty SGR', `${E}[31m${E}[m`, true],
    ['SGR 31 then 39', `${E}[31m${E}[39m`, true],
    ['a 256-colour foreground', `${E}[38;5;196m`, false],
    ['a colon-form foreground', `${E}[38:2::1:2:3m`, false],
    ['a 256-colour background whose index looks like red', `${E}[48;5;31m`, true],
    ['a true-colour background', `${E}[48;2;31;32;33m`, true],
    ['bold', `${E}[1m`, true],
    ['a background', `${E}[41m`, true],
    ['inverse video', `${E}[7m`, false],
    ['inverse video then 27', `${E}[7m${E}[27m`, true],
    ['inverse video then 0', `${E}[7m${E}[0m`, true],
    ['the alternate screen', `${E}[?1049h`, false],
    ['the alternate screen among other modes', `${E}[?25;1047h`, false],
    ['the alternate screen left', `${E}[?1049h${E}[?1049l`, true],
    ['application cursor keys and keypad (a full-screen program on the normal screen)', `${E}[?1h${E}=`, false],
    ['application cursor keys among other modes', `${E}[?25;1h`, false],
    ['the keypad mode alone', `${E}=`, false],
    ['application keys left', `${E}[?1h${E}=${E}[?1l${E}>`, true],
    ['a private SGR-looking sequence', `${E}[>4;2m`, true],
    ['a full reset after all three', `${E}[31m${E}[7m${E}[?47h${E}c`, true],
  ])('after %s colours new output: %s', (_name, prefix, coloured) => {
    const h = new TerminalHighlighter()
    h.write(bytes(prefix))
    const out = h.write(bytes('fatal error'))
    expect(out).toBe(coloured ? `${red('fatal')} ${red('error')}` : 'fatal error')
  })

  // top draws on the normal screen in the terminal's default colours; its
  // start comes in a chunk of its own, its screen in the next ones.
  it("leaves top's screen alone and colours the shell's output after it", () => {
    const h = new TerminalHighlighter()
    expect(h.write(bytes(`${E}[?1h${E}=${E}[?25l`))).toBe(`${E}[?1h${E}=${E}[?25l`)
    const screen = `${E}[H${E}[2J${E}(B${E}[mtop - 14:13:21 up 9 min,  load average: 35.18\r\n`
    const row = `${E}(B${E}[m  613 root      20   0       0      0 I   0.3   0.0   0:01.20 kworker/u32:3\r\n`
    expect(h.write(bytes(screen))).toBe(screen)
    expect(h.write(bytes(row))).toBe(row)
    h.write(bytes(`${E}[?1l${E}>${E}[25;1H\r\n${E}[?12l${E}[?25h${E}[K`))
    expect(h.write(bytes('fatal error'))).toBe(`${red('fatal')} ${red('error')}`)
  })

  it('tracks sequences while switched off', () => {
    const h = new TerminalHighlighter()
    h.enabled = false
    expect(h.write(bytes(`${E}[31mfatal`))).toBe(`${E}[31mfatal`)
    h.enabled = true
    expect(h.write(bytes('fatal error'))).toBe('fatal error')
    expect(h.write(bytes(`${E}[0mfatal`))).toBe(`${E}[0m${red('fatal')}`)
  })

  it('completes an escape sequence split between chunks at the start of the next output', () => {
    const h = new TerminalHighlighter()
    expect(h.write(bytes(`abc ${E}[3`))).toBe('abc ')
    expect(h.write(bytes('1merror here'))).toBe(`${E}[31merror here`)
  })

  it('completes a UTF-8 character split between chunks', () => {
    const h = new TerminalHighlighter()
    const all = bytes('Größer: failed')
    const cut = all.indexOf(0xc3) + 1
    const first = h.write(all.slice(0, cut))
    const second = h.write(all.slice(cut))
    expect(first).toBe('Gr')
    expect(second).toBe(`ößer: ${red('failed')}`)
    expect(first + second).not.toContain('\ufffd')
  })

  it('turns invalid bytes into replacement characters', () => {
    const h = new TerminalHighlighter()
    expect(h.write(new Uint8Array([0x61, 0xff, 0x62]))).toBe('a\ufffdb')
  })

  it('holds back an unfinished sequence of up to 65,535 characters', () => {
    const h = new TerminalHighlighter()
    const title = `${E}]0;${'x'.repeat(65535 - 4)}`
    expect(title).toHaveLength(65535)
    expect(h.write(bytes(title))).toBe('')
    expect(h.write(bytes('\x07 done'))).toBe(`${title}\x07 ${E}[92mdone${E}[39m`)
  })

  // The emulator draws what follows a cancelled sequence; nothing may wait
  // here for an end that never comes.
  it.each([
    ['a title', `${E}]0;half a title`],
    ['a device control string', `${E}P+q436f`],
    ['a control sequence', `${E}[12;`],
  ])('passes on what follows %s cancelled by CAN or SUB at once', (_name, start) => {
    for (const cancel of ['\x18', '\x1a']) {
      const h = new TerminalHighlighter()
      expect(h.write(bytes(start))).toBe('')
      expect(h.write(bytes(`${cancel}fatal`))).toBe(`${start}${cancel}${red('fatal')}`)
      expect(h.carry).toBe('')
    }
  })

  it('passes on an unfinished sequence of 65,536 characters unchanged', () => {
    const h = new TerminalHighlighter()
    const title = `${E}]0;${'x'.repeat(65536 - 4)}`
    expect(h.write(bytes(`ok: ${title}`))).toBe(`${E}[92mok${E}[39m: ${title}`)
    expect(h.carry).toBe('')
  })

  it('colours a word split across chunks piece by piece, if at all', () => {
    const h = new TerminalHighlighter()
    expect(h.write(bytes('erro'))).toBe('erro')
    expect(h.write(bytes('r happened'))).toBe('r happened')
  })

  it('leaves output that colours itself as it came', () => {
    const h = new TerminalHighlighter()
    const ls = `${E}[0m${E}[01;34mnginx${E}[0m  ${E}[01;32mdeploy.sh${E}[0m\r\n`
    expect(h.write(bytes(ls))).toBe(ls)
  })
})

describe('eraseOverwritten', () => {
  const literal = (text) => text.replace(/[^\n]*\r(?!\n)/g, '')

  it.each([
    ['a progress line', ' 10%\r 50%\r100%\nDone', '100%\nDone'],
    ['line ends kept', 'a\r\nb\r\n', 'a\r\nb\r\n'],
    ['a return at the very end', 'abc\r', ''],
    ['returns before a line end', 'a\rb\r\r\n', '\r\n'],
    ['a bare return', '\r', ''],
    ['no return', 'plain\ntext', 'plain\ntext'],
  ])('%s', (_name, text, expected) => {
    expect(eraseOverwritten(text)).toBe(expected)
    expect(literal(text)).toBe(expected)
  })

  it('agrees with the one-pattern rule on every short text', () => {
    // Every text of up to 6 characters over the characters that matter.
    const alphabet = ['a', '\r', '\n', '\u2028']
    const walk = (text) => {
      expect(eraseOverwritten(text)).toBe(literal(text))
      if (text.length < 6) for (const c of alphabet) walk(text + c)
    }
    walk('')
  })
})

describe('logSegments', () => {
  it.each([
    ['SGR 32', `${E}[32mok${E}[0m`, [{ t: 'ok', c: 'a32' }]],
    ['SGR 1 and 31', `${E}[1;31mboom`, [{ t: 'boom', c: 'a31 a-bold' }]],
    ['bold then colour', `${E}[1m${E}[93mwarn`, [{ t: 'warn', c: 'a93 a-bold' }]],
    [
      'bold cleared',
      `${E}[1;31ma${E}[22mb`,
      [
        { t: 'a', c: 'a31 a-bold' },
        { t: 'b', c: 'a31' },
      ],
    ],
    ['a 256-colour foreground', `${E}[38;5;196mred`, [{ t: 'red', c: 'a37' }]],
    ['a true-colour foreground then 34', `${E}[38;2;34;1;2;34mblue`, [{ t: 'blue', c: 'a34' }]],
    ['a colon-form foreground', `${E}[38:5:196mred`, [{ t: 'red', c: 'a37' }]],
    ['a background only', `${E}[48;5;31mplain`, [{ t: 'plain', c: null }]],
    [
      'colour cleared by 39',
      `${E}[35ma${E}[39mb`,
      [
        { t: 'a', c: 'a35' },
        { t: 'b', c: null },
      ],
    ],
  ])('%s', (_name, text, expected) => {
    expect(logSegments(text)).toEqual(expected)
  })

  it('uses the highlighter outside colours and joins plain runs', () => {
    expect(logSegments(`${E}[1mnginx: configuration file /etc/nginx/nginx.conf test failed${E}[0m\n`)).toEqual([
      { t: 'nginx: configuration file ', c: null },
      { t: '/etc/nginx/nginx.conf', c: 'hl-path' },
      { t: ' test ', c: null },
      { t: 'failed', c: 'hl-err' },
      { t: '\n', c: null },
    ])
  })

  it('drops cursor and title sequences and keeps only the final count of a progress line', () => {
    const text = `${E}]0;apt${E}\\Progress: [ 20%]\r${E}[2KProgress: [100%]\nDone`
    const segments = logSegments(text)
    expect(segments.map((s) => s.t).join('')).toBe('Progress: [100%]\nDone')
    expect(segments).toContainEqual({ t: '100%', c: 'hl-num' })
  })

  it.each(['apt-get.txt', 'systemctl.txt', 'journalctl.txt', 'docker-ps.txt', 'nginx-t.txt'])(
    'shows the same characters as the stripped text of %s',
    (name) => {
      const text = `${E}[1m${fixture(name)}${E}[0m`
      expect(
        logSegments(text)
          .map((s) => s.t)
          .join(''),
      ).toBe(stripAnsi(text))
    },
  )

  it('gives up styling above 400,000 characters', () => {
    const text = `${E}[31m${'error '.repeat(70000)}`
    expect(logSegments(text)).toEqual([{ t: 'error '.repeat(70000), c: null }])
  })
})

describe('stripAnsi', () => {
  it('removes escape sequences and overwritten line parts', () => {
    expect(stripAnsi(`${E}[32m✓${E}[0m built\r${E}[K done\n${E}(Bnext`)).toBe(' done\nnext')
  })
})
