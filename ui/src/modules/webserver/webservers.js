// The web servers the page knows, how each is found, tested, installed and
// read, the detection script over all of them, and its reader. Paths and
// packages depend on the session's package manager: `apt` is the Debian family.
import { sh } from '../../shell.js'
import { lines } from '../../parsing.js'
import { aptRepositoryScript, isFingerprint, rpmRepositoryScript, uncheckedKeyRefusal } from './signedRepository.js'

const tail = (file) => sh`tail -n 500 ${file} 2>&1`
const log = (label, file) => ({ label, cmd: tail(file), file })

// The key the Caddy project signs its stable Debian repository with.
export const CADDY_KEY_FINGERPRINT = '65760C51EDEA2017CEA2CA15155B6D79CA56EA34'
// LiteSpeed publishes no fingerprint for its repository key that could be
// pinned here; without one its repository is not added (see uncheckedKeyRefusal).
export const OPENLITESPEED_KEY_FINGERPRINT = ''
const OLS_DEBIAN_KEY = 'https://rpms.litespeedtech.com/debian/lst_repo.gpg'
const OLS_RPM_KEY = 'https://rpms.litespeedtech.com/centos/RPM-GPG-KEY-litespeed'

const NGINX_SITES = sh`for d in /etc/nginx/sites-enabled /etc/nginx/conf.d; do [ -d $d ] && { echo "== $d"; ls -la $d; echo; }; done; echo "== server_name / listen directives"; nginx -T 2>/dev/null | grep -E '^\\s*(server_name|listen|root|proxy_pass)\\s' | sed 's/^\\s*//' | sort | uniq -c | sort -rn | head -100`

function caddyInstall(pkg, session) {
  if (pkg === 'apt') {
    return sh.join(
      [
        sh`set -e`,
        sh`export DEBIAN_FRONTEND=noninteractive`,
        sh`apt-get update`,
        sh`apt-get install -y debian-keyring debian-archive-keyring apt-transport-https curl gnupg`,
        aptRepositoryScript({
          keyUrl: 'https://dl.cloudsmith.io/public/caddy/stable/gpg.key',
          fingerprint: CADDY_KEY_FINGERPRINT,
          keyring: '/usr/share/keyrings/caddy-stable-archive-keyring.gpg',
          listFile: '/etc/apt/sources.list.d/caddy-stable.list',
          source: 'https://dl.cloudsmith.io/public/caddy/stable/deb/debian any-version main',
        }),
        sh`apt-get install -y caddy`,
      ],
      '\n',
    )
  }
  if (pkg === 'dnf' || pkg === 'yum') {
    const pm = sh`${pkg === 'dnf' ? sh`dnf` : sh`yum`}`
    return sh`set -e; ${pm} install -y 'dnf-command(copr)'; ${pm} copr enable -y @caddy/caddy; ${pm} install -y caddy`
  }
  return session.installCmd(['caddy'])
}

// Why the OpenLiteSpeed install is not offered where it needs the vendor's
// repository, or '' where it can run.
const openLiteSpeedRefusal = (pkg) =>
  (pkg === 'apt' || pkg === 'dnf' || pkg === 'yum') && !isFingerprint(OPENLITESPEED_KEY_FINGERPRINT)
    ? 'Not offered: LiteSpeed publishes no fingerprint for its repository key, so the key cannot be checked.'
    : ''

function openLiteSpeedInstall(pkg, session) {
  const keyUrl = pkg === 'apt' ? OLS_DEBIAN_KEY : OLS_RPM_KEY
  if (openLiteSpeedRefusal(pkg)) return uncheckedKeyRefusal(keyUrl)
  let repository
  if (pkg === 'apt') {
    repository = aptRepositoryScript({
      keyUrl,
      fingerprint: OPENLITESPEED_KEY_FINGERPRINT,
      keyring: '/usr/share/keyrings/litespeed-archive-keyring.gpg',
      listFile: '/etc/apt/sources.list.d/litespeed.list',
      source: `https://rpms.litespeedtech.com/debian/ ${session.sys?.codename || 'stable'} main`,
    })
  } else if (pkg === 'dnf' || pkg === 'yum') {
    repository = rpmRepositoryScript({
      keyUrl,
      fingerprint: OPENLITESPEED_KEY_FINGERPRINT,
      keyFile: '/etc/pki/rpm-gpg/RPM-GPG-KEY-litespeed',
      repoFile: '/etc/yum.repos.d/litespeed.repo',
      repo: {
        id: 'litespeed',
        name: 'LiteSpeed Tech Repository - $basearch',
        baseurl: 'https://rpms.litespeedtech.com/centos/$releasever/$basearch/',
      },
    })
  } else return session.installCmd(['openlitespeed'])
  return sh.join([sh`set -e`, repository, session.installCmd(['openlitespeed'])], '\n')
}

// Apache as each package manager's distributions lay it out. The Debian
// family, openSUSE and Alpine call it apache2 (openSUSE drives it through
// apache2ctl as Debian does); the Red Hat family and Arch call it httpd,
// and Arch's package is apache. `sep` joins a log's name and "log".
const HTTPD = {
  pkg: 'httpd',
  service: 'httpd',
  configDir: '/etc/httpd',
  ctl: 'httpd',
  logDir: '/var/log/httpd',
  sep: '_',
}
const APACHE2 = {
  pkg: 'apache2',
  service: 'apache2',
  configDir: '/etc/apache2',
  ctl: 'apache2ctl',
  logDir: '/var/log/apache2',
  sep: '.',
}
const APACHE = {
  apt: APACHE2,
  dnf: HTTPD,
  yum: HTTPD,
  zypper: { ...APACHE2, sep: '_' },
  pacman: { ...HTTPD, pkg: 'apache' },
  apk: { ...APACHE2, ctl: 'httpd' },
}
const apacheLogs = ({ logDir, sep }) =>
  ['error', 'access'].map((name) => log(`${name}${sep}log`, `${logDir}/${name}${sep}log`))
const APACHE_CTL = {
  apache2ctl: {
    test: sh`apache2ctl configtest 2>&1`,
    sites: sh`apache2ctl -S 2>&1; echo; echo '== Enabled modules'; apache2ctl -M 2>/dev/null`,
  },
  httpd: { test: sh`httpd -t 2>&1`, sites: sh`httpd -S 2>&1; echo; echo '== Loaded modules'; httpd -M 2>/dev/null` },
}

// The descriptors for a session: its package manager and the commands built
// from it.
export function webServers(session) {
  const pkg = session.pkg
  const apache = APACHE[pkg] ?? APACHE.dnf
  return [
    {
      id: 'nginx',
      name: 'Nginx',
      desc: 'High-performance web server and reverse proxy',
      detect: sh`command -v nginx >/dev/null 2>&1 && nginx -v 2>&1 | sed 's/.*nginx\\///'`,
      service: 'nginx',
      pkgs: ['nginx'],
      test: sh`nginx -t 2>&1`,
      configDir: '/etc/nginx',
      logs: [log('error.log', '/var/log/nginx/error.log'), log('access.log', '/var/log/nginx/access.log')],
      sites: NGINX_SITES,
    },
    {
      id: 'apache',
      name: 'Apache HTTP Server',
      desc: 'The classic, module-rich web server',
      detect: sh`{ if command -v apache2 >/dev/null 2>&1; then apache2 -v; elif command -v httpd >/dev/null 2>&1; then httpd -v; fi; } 2>/dev/null | head -1 | sed 's/.*Apache\\///; s/ .*//'`,
      service: apache.service,
      pkgs: [apache.pkg],
      test: APACHE_CTL[apache.ctl].test,
      configDir: apache.configDir,
      logs: apacheLogs(apache),
      sites: APACHE_CTL[apache.ctl].sites,
    },
    {
      id: 'caddy',
      name: 'Caddy',
      desc: 'Modern web server with automatic HTTPS',
      detect: sh`command -v caddy >/dev/null 2>&1 && caddy version 2>/dev/null | awk '{print $1}'`,
      service: 'caddy',
      pkgs: ['caddy'],
      install: caddyInstall(pkg, session),
      test: sh`caddy validate --config /etc/caddy/Caddyfile --adapter caddyfile 2>&1`,
      configDir: '/etc/caddy',
      logs: [{ label: 'journal', cmd: sh`journalctl -u caddy -n 500 --no-pager 2>&1` }],
      sites: sh`cat /etc/caddy/Caddyfile`,
    },
    {
      id: 'openlitespeed',
      name: 'OpenLiteSpeed',
      desc: 'Event-driven server with built-in caching and web admin',
      detect: sh`[ -x /usr/local/lsws/bin/lswsctrl ] && (cat /usr/local/lsws/VERSION 2>/dev/null || echo installed)`,
      service: 'lsws',
      pkgs: ['openlitespeed'],
      install: openLiteSpeedInstall(pkg, session),
      refusal: openLiteSpeedRefusal(pkg),
      test: sh`/usr/local/lsws/bin/openlitespeed -t 2>&1`,
      configDir: '/usr/local/lsws/conf',
      logs: [log('error.log', '/usr/local/lsws/logs/error.log'), log('access.log', '/usr/local/lsws/logs/access.log')],
      sites: sh`ls -la /usr/local/lsws/conf/vhosts/ 2>&1; echo; grep -E '^\\s*(listener|address|map)\\b' -A0 /usr/local/lsws/conf/httpd_config.conf`,
      note: 'WebAdmin console listens on port 7080. Set its password with /usr/local/lsws/admin/misc/admpass.sh',
    },
    {
      id: 'lighttpd',
      name: 'Lighttpd',
      desc: 'Lightweight server for low-resource machines',
      detect: sh`command -v lighttpd >/dev/null 2>&1 && lighttpd -v 2>/dev/null | head -1 | sed 's/^lighttpd\\///; s/ .*//'`,
      service: 'lighttpd',
      pkgs: ['lighttpd'],
      test: sh`lighttpd -tt -f /etc/lighttpd/lighttpd.conf 2>&1`,
      configDir: '/etc/lighttpd',
      logs: [log('error.log', '/var/log/lighttpd/error.log'), log('access.log', '/var/log/lighttpd/access.log')],
    },
  ]
}

// One script over all servers. The port listing ends with "|| true": a grep
// that finds no web port in use must not make the whole detection fail.
export function detectionScript(servers, statusSnippet) {
  const parts = servers.map(
    (server) =>
      sh`echo ${`==${server.id}`}; v=$(${server.detect}); echo "$v"; if [ -n "$v" ]; then ${statusSnippet(server.service)}; fi; echo`,
  )
  parts.push(
    sh`echo "==ports"; (ss -tlpnH 2>/dev/null || netstat -tlpn 2>/dev/null) | grep -E ':(80|443|8080|7080)\\s' || true`,
  )
  return sh.join(parts, '; ')
}

// { states: {id: {version, active, enabled}}, ports }; servers whose
// version is empty are not installed and get no state.
export function parseDetection(output) {
  const states = {}
  let ports = ''
  let name = null
  let block = []
  const close = () => {
    if (name === 'ports') ports = block.join('\n').trim()
    else if (name !== null) {
      const version = (block[0] ?? '').trim()
      const [active = '', enabled = ''] = (block[1] ?? '').split('|')
      if (version) states[name] = { version, active: active.trim() || 'unknown', enabled: enabled.trim() || 'unknown' }
    }
  }
  for (const line of lines(output)) {
    if (line.startsWith('==')) {
      close()
      name = line.slice(2).trim()
      block = []
    } else if (name !== null) block.push(line)
  }
  close()
  return { states, ports }
}

export function installMessage(server, servers, states) {
  const vendor = server.install ? " (adds the vendor's official repository)" : ''
  let message = `${server.name} will be installed using the system package manager${vendor}.`
  const running = servers.filter((s) => s.id !== server.id && states[s.id]?.active === 'active').map((s) => s.name)
  if (running.length) {
    message += `\n\n${running.join(', ')} is currently running and may already use ports 80 and 443, so the new server may fail to start.`
  }
  return message
}

export const installScript = (server, session) => server.install ?? session.installCmd(server.pkgs)
export const uninstallScript = (server, session) =>
  sh`${session.serviceCmd(server.service, 'stop')} 2>/dev/null; ${session.removeCmd(server.pkgs)}`

// The uninstall question: the packages go, not what they leave behind.
export function uninstallMessage(server, session) {
  const removed = `${server.name} will be stopped and its packages removed (not purged).`
  const logs = [
    ...new Set(server.logs.filter((l) => l.file).map((l) => l.file.slice(0, l.file.lastIndexOf('/')))),
  ].join(', ')
  if (session.pkg === 'apt') {
    return `${removed} Its configuration and sites in ${server.configDir}${logs ? ` and its logs in ${logs}` : ''} stay on the server.`
  }
  const changed = { dnf: '.rpmsave', yum: '.rpmsave', zypper: '.rpmsave', pacman: '.pacsave' }[session.pkg]
  const kept = changed
    ? `configuration files you changed are kept beside the originals as ${changed}`
    : 'configuration files you changed usually stay too'
  return `${removed} Its logs and sites stay on the server; ${kept}.`
}

export const testOutput = (result) =>
  `${result.stdout}${result.stderr}\n\nExit code: ${result.code}${result.code === 0 ? ' (OK)' : ' (FAILED)'}`

// Reload and restart run only after the configuration test passes: the
// failed test's output, or null when the action may run.
export async function failedConfigTest(session, server, action) {
  if (action !== 'reload' && action !== 'restart') return null
  const result = await session.exec(server.test, { sudo: true })
  return result.code === 0 ? null : `${result.stdout}${result.stderr}`
}

export const scriptSamples = () =>
  ['apt', 'dnf', 'yum', 'zypper', 'apk', 'pacman', null].flatMap((pkg) => {
    const session = {
      pkg,
      sys: { codename: 'bookworm' },
      installCmd: (packages) => sh`install ${packages}`,
    }
    const servers = webServers(session)
    return [
      detectionScript(servers, (name) => sh`printf '%s|%s' "$(systemctl is-active ${name})" x`),
      ...servers.flatMap((server) => [
        ...(server.install ? [server.install] : []),
        server.test,
        ...(server.sites ? [server.sites] : []),
        ...server.logs.map((l) => l.cmd),
      ]),
    ]
  })
