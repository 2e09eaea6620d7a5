// Disk cleanup: what can be freed, the choices offered, and the script that
// removes the chosen ones.
import { sh } from '../../shell.js'
import { keyValues } from '../../parsing.js'

// Rotated logs are the numbered, dated or compressed siblings of a log that
// is still there (syslog.1, syslog.2.gz, messages-20240101, dpkg.log.1.gz),
// printed NUL-separated. A file is never taken for a rotated log because of
// its name alone: database logs such as mysql-bin.000001, or a log written
// compressed from the start (apt's eipp.log.xz), have no live sibling.
export const ROTATED_LOGS_COMMAND = sh.script(
  "find /var/log -type f \\( -name '*.gz' -o -name '*.xz' -o -name '*.bz2' -o -name '*.zst' -o -name '*.old' -o -name '*.[0-9]' -o -name '*.[0-9][0-9]' -o -name '*-[0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9]' \\) " +
    "-exec sh -c 'for f do b=${f%.gz}; b=${b%.xz}; b=${b%.bz2}; b=${b%.zst}; " +
    'case $b in *.old|*.[0-9]|*.[0-9][0-9]) b=${b%.*} ;; *-[0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9]) b=${b%-*} ;; esac; ' +
    '[ "$b" != "$f" ] && [ -f "$b" ] && printf "%s\\0" "$f"; done; true\' sh {} +',
)

export const cleanupProbe = sh`
sz() { du -sb "$@" 2>/dev/null | awk '{s+=$1} END {print s+0}'; }
echo "pkgcache=$(sz /var/cache/apt/archives /var/cache/dnf /var/cache/yum /var/cache/zypp/packages /var/cache/apk /var/cache/pacman/pkg)"
echo "journal=$(sz /var/log/journal)"
echo "rotated=$(${ROTATED_LOGS_COMMAND} | xargs -0 -r stat -c %s -- 2>/dev/null | awk '{s+=$1} END {print s+0}')"
echo "tmp=$(find /tmp /var/tmp -xdev -type f -atime +7 -printf '%s\\n' 2>/dev/null | awk '{s+=$1} END {print s+0}')"
echo "crash=$(sz /var/crash)"
R=none
if command -v apt-get >/dev/null 2>&1; then R=$(apt-get -s autoremove 2>/dev/null | awk '/^Remv / {print $2}')
elif command -v dnf >/dev/null 2>&1; then R=$(dnf -q repoquery --unneeded --qf '%{name}' 2>/dev/null); fi
if [ "$R" != none ]; then echo "autoremove=$(echo "$R" | grep -c .)"; echo "autoremovePkgs=$(echo "$R" | tr '\n' ' ')"; fi
echo "free=$(df -PB1 / | awk 'NR==2 {print $4}')"`

// The probe's KEY=VALUE lines as a Map.
export const parseCleanupValues = (output) => keyValues(output)

const PACKAGE_CACHE = {
  apt: sh.script('apt-get clean'),
  dnf: sh.script('dnf clean packages'),
  yum: sh.script('yum clean packages'),
  zypper: sh.script('zypper -n clean'),
  apk: sh.script('apk cache clean 2>/dev/null; rm -rf /var/cache/apk/*'),
  pacman: sh.script('if command -v paccache >/dev/null 2>&1; then paccache -rk1; else pacman -Sc --noconfirm; fi'),
}

const AUTOREMOVE = {
  apt: {
    hint: 'apt-get autoremove --purge',
    cmd: sh.script('DEBIAN_FRONTEND=noninteractive apt-get -y autoremove --purge'),
  },
  dnf: { hint: 'dnf autoremove', cmd: sh.script('dnf -y autoremove') },
}

// values: a Map (or plain object) of the probe's values by key.
export function cleanupItems(pkg, values, systemd) {
  const get = (key) => (values instanceof Map ? values.get(key) : values?.[key])
  const amount = (key) => {
    const value = get(key)
    if (value === undefined || value === null || String(value).trim() === '') return null
    const n = Number(String(value).trim())
    return Number.isFinite(n) ? n : null
  }
  const item = (id, label, hint, cmd, extra = {}) => ({
    id,
    label,
    hint,
    bytes: amount(id),
    count: null,
    cmd,
    default: true,
    ...extra,
  })
  const items = []
  if (Object.hasOwn(PACKAGE_CACHE, pkg ?? '')) {
    items.push(
      item('pkgcache', 'Package cache', 'Downloaded package files; re-downloaded if needed', PACKAGE_CACHE[pkg]),
    )
  }
  if (Object.hasOwn(AUTOREMOVE, pkg ?? '')) {
    items.push(
      item('autoremove', 'Unused packages & old kernels', AUTOREMOVE[pkg].hint, AUTOREMOVE[pkg].cmd, {
        bytes: null,
        count: amount('autoremove'),
        // What would be removed, shown before anything is.
        packages: String(get('autoremovePkgs') ?? '')
          .split(/\s+/)
          .filter(Boolean),
      }),
    )
  }
  if (systemd) {
    items.push(
      item('journal', 'System journal', 'Shrink to the newest 200 MB', sh.script('journalctl --vacuum-size=200M')),
    )
  }
  items.push(
    item(
      'rotated',
      'Rotated log files',
      'Old compressed / numbered logs in /var/log (*.gz, *.1, …)',
      sh`${ROTATED_LOGS_COMMAND} | xargs -0 -r rm -f --`,
    ),
    item(
      'tmp',
      'Old temporary files',
      'Files in /tmp and /var/tmp not used for 7 days',
      sh.script('find /tmp /var/tmp -xdev -type f -atime +7 -delete'),
      { default: false },
    ),
    item('crash', 'Crash reports', '/var/crash', sh.script('rm -rf /var/crash/*')),
  )
  return items
}

// On by default, and something to free: unmeasured sizes count as something.
export const preselectedIds = (items) =>
  new Set(items.filter((i) => i.default && (i.bytes !== 0 || (i.count ?? 0) > 0)).map((i) => i.id))

export const selectedBytes = (items, chosen) =>
  items.filter((i) => chosen.has(i.id)).reduce((total, i) => total + (i.bytes ?? 0), 0)

// Each chosen item runs in list order; a failed one is noted and the rest go on.
export function cleanupScript(items) {
  const FREE = sh`$(df -PB1 / | awk 'NR==2 {print $4}')`
  return sh.join([
    sh`B=${FREE}`,
    ...items.map((item) => sh`echo ${`==> ${item.label}`}; ${item.cmd} || echo "(failed)"`),
    sh`A=${FREE}`,
    sh`echo; echo "Freed on /: $(( (A - B) / 1048576 )) MiB"`,
  ])
}

export function scriptSamples() {
  const all = [...['apt', 'dnf', 'yum', 'zypper', 'apk', 'pacman'].flatMap((pkg) => cleanupItems(pkg, {}, true))]
  return [
    { name: 'cleanup of every item', script: cleanupScript(all) },
    { name: 'cleanup of nothing', script: cleanupScript([]) },
  ]
}
