// Colours about 10 MB of mixed command output and prints characters per second.
// Run by hand: node bench/highlight.bench.mjs [megabytes]
import { readdirSync, readFileSync } from 'node:fs'
import { fileURLToPath } from 'node:url'
import { join, dirname } from 'node:path'
import { TerminalHighlighter, logSegments, stripAnsi, eraseOverwritten, plainTextLimit } from '../ui/src/highlight.js'

const here = dirname(fileURLToPath(import.meta.url))
const fixtureDir = join(here, '../ui/src/fixtures')
const E = '\x1b'

const samples = readdirSync(fixtureDir).map((name) => readFileSync(join(fixtureDir, name), 'utf8'))
samples.push(
  [
    'drwxr-xr-x  2 root root  4096 Jan  5 10:00 /etc/nginx/sites-enabled',
    '-rw-r--r--  1 www-data www-data 18230 Jan  5 09:58 /var/www/html/index.html',
    '2: eth0: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500 qdisc fq_codel state UP group default qlen 1000',
    '    link/ether 02:42:ac:11:00:02 brd ff:ff:ff:ff:ff:ff',
    '    inet 172.17.0.2/16 brd 172.17.255.255 scope global eth0',
    '    inet6 fe80::42:acff:fe11:2/64 scope link',
    'tcp   LISTEN 0      511          0.0.0.0:80         0.0.0.0:*    users:(("nginx",pid=812,fd=6))',
    `${E}[0m${E}[01;34mbackups${E}[0m  ${E}[01;32mdeploy.sh${E}[0m  notes.txt`,
    `deploy@web-1:~$ sudo systemctl restart nginx`,
    `root@web-1:/var/log# tail -n 2 syslog`,
    '2024-01-05T10:00:01.123456+00:00 web-1 systemd[1]: Started nginx.service - A high performance web server.',
    'commit 3f9a2b1c4d5e6f708192a3b4c5d6e7f8091a2b3c',
    'Unpacking libssl3:amd64 (3.0.11-1~deb12u2) over (3.0.11-1~deb12u1) ...',
    ' 12% [Working]\r 47% [Working]\r100% [Working]',
    '',
  ].join('\n'),
)

const megabytes = Number(process.argv[2] ?? 10)
const parts = []
let size = 0
for (let i = 0; size < megabytes * 1024 * 1024; i++) {
  const piece = samples[i % samples.length]
  parts.push(piece)
  size += piece.length
}
const text = parts.join('')
const bytes = new TextEncoder().encode(text)

function measure(label, characters, run) {
  const start = performance.now()
  run()
  const seconds = (performance.now() - start) / 1000
  const rate = Math.round(characters / seconds).toLocaleString('en-US')
  console.log(`${label.padEnd(50)} ${seconds.toFixed(3).padStart(8)} s  ${rate} chars/s`)
}

console.log(`${text.length.toLocaleString('en-US')} characters of mixed output`)

measure('terminal colouriser, 4 KiB chunks', text.length, () => {
  const highlighter = new TerminalHighlighter()
  for (let i = 0; i < bytes.length; i += 4096) highlighter.write(bytes.subarray(i, i + 4096))
})

// Log views style texts up to the plain-text limit; feed them pieces just below it.
const logPiece = plainTextLimit - 1000
measure('log segments, pieces below the limit', text.length, () => {
  for (let i = 0; i < text.length; i += logPiece) logSegments(text.slice(i, i + logPiece))
})

measure('strip escapes, whole text', text.length, () => stripAnsi(text))

const longLine = `${'#'.repeat(200000)} 100%\n`
measure('log segments, one 200,000-character line', longLine.length, () => logSegments(longLine))
measure('terminal colouriser, one 200,000-character line', longLine.length, () =>
  new TerminalHighlighter().write(new TextEncoder().encode(longLine)),
)

// The one-pattern carriage-return rule retries from every position of a line
// without a lone return; shown at 20,000 characters beside the one-pass version.
const shortLine = `${'#'.repeat(20000)}\n`
measure('erase overwritten, one pass, 20,000 characters', shortLine.length, () => eraseOverwritten(shortLine))
measure('erase overwritten, one pattern, 20,000 characters', shortLine.length, () =>
  shortLine.replace(/[^\n]*\r(?!\n)/g, ''),
)
