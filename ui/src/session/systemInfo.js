// What a server tab knows about the remote system, read once per connect.

export const DETECT_SYSTEM_SCRIPT =
  '. /etc/os-release 2>/dev/null; echo "$ID"; echo "$ID_LIKE"; echo "$PRETTY_NAME"; echo "$VERSION_ID"; ' +
  'echo "$VERSION_CODENAME"; P=; for p in apt-get dnf yum zypper apk pacman; do ' +
  'if command -v $p >/dev/null 2>&1; then P=$p; break; fi; done; echo "$P"; ' +
  'if command -v systemctl >/dev/null 2>&1 && [ -d /run/systemd/system ]; then echo 1; else echo 0; fi; ' +
  'hostname 2>/dev/null || cat /etc/hostname; uname -m'

export function parseSystemInfo(output) {
  const lines = output.split('\n').map((line) => line.trim())
  const line = (n) => lines[n] ?? ''
  const pkg = line(5)
  return {
    osId: line(0),
    osLike: line(1),
    osName: line(2) || 'Linux',
    versionId: line(3),
    codename: line(4),
    pkg: pkg === 'apt-get' ? 'apt' : pkg || null,
    systemd: line(6) === '1',
    hostname: line(7),
    arch: line(8),
  }
}
