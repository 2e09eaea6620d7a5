// Uninstalling a web server keeps its logs, its sites and the configuration
// the administrator edited: the page's script runs with Debian's own
// maintainer scripts, in a sandbox over this machine's /usr, /etc and /var.
import { describe, expect, it } from 'vitest'
import { sh } from '../../shell.js'
import { ServerSession } from '../../session/ServerSession.js'
import { inPackageSandbox, packageSandboxUnavailable } from '../../testing/packageSandbox.js'
import { uninstallScript, webServers } from './webservers.js'

function session() {
  const s = new ServerSession({ name: 't', host: 'web.example.test' })
  s.sys = {
    pkg: 'apt',
    osId: 'debian',
    osLike: '',
    codename: 'bookworm',
    versionId: '12',
    arch: 'x86_64',
    systemd: false,
  }
  return s
}

// What an administrator leaves on a server: an edited main configuration, an
// enabled site of their own, and the servers' logs.
const SERVER_IN_USE = sh.script(`set -e
printf '\\n# edited here\\n' >> /etc/apache2/apache2.conf
printf '<VirtualHost *:80>\\nServerName shop.test\\n</VirtualHost>\\n' > /etc/apache2/sites-available/shop.conf
ln -s ../sites-available/shop.conf /etc/apache2/sites-enabled/shop.conf
mkdir -p /var/log/apache2 /var/log/lighttpd
echo 'GET / 200' >> /var/log/apache2/access.log
printf '\\n# edited here\\n' >> /etc/lighttpd/lighttpd.conf
echo 'server started' >> /var/log/lighttpd/error.log`)

const KEPT = sh.script(`kept() { if "$@"; then echo "kept $*"; else echo "lost $*"; fi; }
kept grep -q 'edited here' /etc/apache2/apache2.conf
kept test -L /etc/apache2/sites-enabled/shop.conf
kept test -f /etc/apache2/sites-available/shop.conf
kept grep -q 'GET / 200' /var/log/apache2/access.log
kept grep -q 'edited here' /etc/lighttpd/lighttpd.conf
kept grep -q 'server started' /var/log/lighttpd/error.log
dpkg -l | awk '/^ii/ && ($2 == "apache2" || $2 == "lighttpd") {print "still installed " $2}'`)

describe.skipIf(packageSandboxUnavailable('apache2', 'lighttpd'))(
  "uninstalling Apache and Lighttpd with Debian's maintainer scripts, in a sandbox",
  { timeout: 900000 },
  () => {
    it('keeps logs, sites and edited configuration, where a purge drops them', async () => {
      const servers = webServers(session())
      const scripts = ['apache', 'lighttpd'].map((id) =>
        String(
          uninstallScript(
            servers.find((s) => s.id === id),
            session(),
          ),
        ),
      )
      const removed = await inPackageSandbox(`${SERVER_IN_USE}\n${scripts.join('\n')}\n${KEPT}`)
      expect(removed.output).not.toContain('lost ')
      expect(removed.output.match(/^kept /gm)).toHaveLength(6)
      expect(removed.output).not.toContain('still installed')

      // The same servers purged, as the page once did.
      const purge = sh.script(
        'export DEBIAN_FRONTEND=noninteractive; apt-get purge -y apache2 lighttpd && apt-get autoremove -y',
      )
      const purged = await inPackageSandbox(`${SERVER_IN_USE}\n${purge}\n${KEPT}`)
      expect(purged.output).toContain('lost grep -q GET / 200 /var/log/apache2/access.log')
      expect(purged.output).toContain('lost grep -q edited here /etc/lighttpd/lighttpd.conf')
    })
  },
)
