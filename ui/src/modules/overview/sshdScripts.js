// Changing the SSH daemon's configuration without locking anyone out: check
// first, open the firewall, back up, edit, test with sshd -t, reload, and put
// the backup back whenever a step after it fails.
import { sh, shellQuote, unquoted } from '../../shell.js'

// The functions the scripts and their undo share: reading, testing and
// reloading the daemon's configuration, with no effect of their own. Messages
// are read in English whatever the server's language.
const SSHD_FUNCTIONS = String.raw`
export LC_ALL=C
C=/etc/ssh/sshd_config; D=/etc/ssh/sshd_config.d; B=/etc/ssh/.tolvanrik-backup.tar
SSHD=$(command -v sshd 2>/dev/null || echo /usr/sbin/sshd)
# A file that could not be written back but is as saved (a read-only one the
# change never touched) counts as restored.
restore() { [ -f "$B" ] && { tar -C /etc/ssh -xf "$B" 2>/dev/null || tar -C /etc/ssh -df "$B" >/dev/null 2>&1; }; }
sshd_test() {
  O=$("$SSHD" -t 2>&1) && return 0
  case "$O" in *"privilege separation"*) mkdir -p /run/sshd; O=$("$SSHD" -t 2>&1) && return 0 ;; esac
  return 1
}
socket_mode() { [ -d /run/systemd/system ] && systemctl is-active -q ssh.socket 2>/dev/null; }
sshd_reload() {
  if socket_mode; then systemctl daemon-reload && systemctl restart ssh.socket
  elif [ -d /run/systemd/system ]; then systemctl reload ssh 2>/dev/null || systemctl reload sshd 2>/dev/null || systemctl restart ssh 2>/dev/null || systemctl restart sshd
  else service ssh reload 2>/dev/null || service sshd reload 2>/dev/null || rc-service sshd reload 2>/dev/null || /etc/init.d/ssh reload 2>/dev/null || /etc/init.d/sshd reload
  fi
}
listeners() { if command -v ss >/dev/null 2>&1; then ss -ltnp 2>/dev/null; else netstat -ltnp 2>/dev/null; fi; }
listening() { listeners | awk -v p=":$1" '$4 ~ p"$"' | grep -q .; }
in_use() { listeners | awk -v p=":$1" '$4 ~ p"$"' | grep -v sshd | grep -q .; }
sshd_ports() { "$SSHD" -T 2>/dev/null | awk '$1 == "port" { print $2 }' | sort -n -u | tr '\n' ' ' | sed 's/ $//'; }
wait_listening() {
  W=0
  while :; do
    MISSING=
    for L in $1; do listening "$L" || { MISSING=$L; break; }; done
    [ -z "$MISSING" ] && return 0
    [ $W -ge 10 ] && return 1
    sleep 1; W=$((W + 1))
  done
}`

// The rules this app writes for an SSH port, what still lets a port in, and
// whether iptables rules outlive a reboot here.
const FIREWALL_FUNCTIONS = String.raw`
fw_lasting() { [ "$FW" != iptables ] || command -v netfilter-persistent >/dev/null 2>&1 || [ -f /etc/sysconfig/iptables ]; }
fw_has() {
  case "$FW" in
    ufw) ufw status 2>/dev/null | awk -v r="$1/tcp" '$1 == r && $2 == "ALLOW" && $3 != "OUT"' | grep -q . ;;
    firewalld) firewall-cmd -q --permanent --query-port="$1/tcp" 2>/dev/null ;;
    iptables) iptables -C INPUT -p tcp --dport "$1" -j ACCEPT 2>/dev/null ;;
    *) false ;;
  esac
}
fw_allows() {
  case "$FW" in
    ufw) ufw status 2>/dev/null | awk -v p="$1" '
      { a = 0; for (i = 2; i <= NF; i++) if ($i == "ALLOW" || $i == "LIMIT") { a = i; break } }
      !a || $(a + 1) == "OUT" || $(a + 1) == "FWD" { next }
      $1 == "Anywhere" || (p == 22 && ($1 == "OpenSSH" || $1 == "ssh")) { f = 1; next }
      { n = split($1, s, "/"); if (n > 1 && s[2] != "tcp") next
        k = split(s[1], w, ",")
        for (j = 1; j <= k; j++) { m = split(w[j], r, ":"); if (r[1] ~ /^[0-9]+$/ && p + 0 >= r[1] + 0 && p + 0 <= r[m] + 0) f = 1 } }
      END { exit !f }' ;;
    firewalld) firewall-cmd -q --permanent --query-port="$1/tcp" 2>/dev/null || { [ "$1" = 22 ] && firewall-cmd -q --permanent --query-service=ssh 2>/dev/null; } ;;
    iptables) iptables -S INPUT 2>/dev/null | grep -qE -- "-p tcp .*--dport $1( |$).*-j ACCEPT" ;;
    *) false ;;
  esac
}
fw_drop() {
  case "$FW" in
    ufw) ufw delete allow "$1/tcp" >/dev/null 2>&1 ;;
    firewalld) firewall-cmd -q --permanent --remove-port="$1/tcp" 2>/dev/null ;;
    iptables)
      iptables -D INPUT -p tcp --dport "$1" -j ACCEPT 2>/dev/null; R=$?
      case " $V6 " in *" $1 "*) ip6tables -D INPUT -p tcp --dport "$1" -j ACCEPT 2>/dev/null ;; esac
      return $R ;;
  esac
}
fw_commit() {
  case "$FW" in
    firewalld) firewall-cmd -q --reload || { echo "firewalld: the reload failed" >&2; return 1; } ;;
    iptables)
      if command -v netfilter-persistent >/dev/null 2>&1; then netfilter-persistent save >/dev/null 2>&1
      elif [ -f /etc/sysconfig/iptables ]; then iptables-save > /etc/sysconfig/iptables && { [ ! -f /etc/sysconfig/ip6tables ] || ip6tables-save > /etc/sysconfig/ip6tables; }
      fi || { echo "iptables: saving the rules failed, they would not survive a reboot" >&2; return 1; } ;;
  esac
  true
}`

// Puts back what this run changed: the configuration once the backup exists
// (tested before the reload, and proved by the old listeners coming back),
// and the firewall rules it added. NOTE says how that went.
const UNDO_FUNCTION = String.raw`
undo() {
  NOTE=
  if [ -n "$ARMED" ]; then
    ARMED=
    # A daemon that was not reloaded yet still runs the old configuration.
    if ! restore; then NOTE=", and putting the previous configuration back failed (it is saved in $B)"
    elif [ -z "$RELOADED" ]; then NOTE=", changes rolled back"
    elif sshd_test && sshd_reload; then
      NOTE=", changes rolled back"
      [ -z "$OLD_PORTS" ] || wait_listening "$OLD_PORTS" || NOTE="$NOTE, but sshd does not listen on port $MISSING again"
    else NOTE=", and the previous configuration is back in place but sshd did not reload it"; fi
  fi
  if [ -n "$OPENED" ]; then
    [ -n "$NOTE" ] || NOTE=", changes rolled back"
    for Q in $OPENED; do fw_drop "$Q" || NOTE="$NOTE; port $Q stays open in $FW"; done
    OPENED=
    fw_commit >/dev/null 2>&1 || NOTE="$NOTE; $FW did not apply the change"
  fi
}`

// The undo as a script of its own, for the signal handler below.
const DETACHED_UNDO = `${SSHD_FUNCTIONS}${FIREWALL_FUNCTIONS}${UNDO_FUNCTION}
ARMED=$1; OPENED=$2; FW=$3; OLD_PORTS=$4; V6=$5; RELOADED=$6
undo`

// From the backup on (and from the first opened port), every way the script
// can end puts things back: a failure through fail, and HUP, INT, TERM and
// PIPE, which come when the channel closes (tab closed, task cancelled,
// connection lost). The undo then runs in a session of its own, since the
// sudo watcher kills this script's process group two seconds after its TERM.
// sshd -t may print several lines: all of them go to the log, the first one
// with words in it (not a banner of @ signs) into the message, which is the
// script's last line.
export const sshdPrelude = sh.script(String.raw`${SSHD_FUNCTIONS}${UNDO_FUNCTION}
ARMED=; OPENED=; OLD_PORTS=; V6=; FW=; WANT=; RELOADED=
fail() {
  trap '' HUP INT TERM PIPE
  undo
  if [ $# -gt 1 ]; then echo "$1$NOTE: $2" >&2; else echo "$1$NOTE" >&2; fi
  exit 1
}
UNDO=${shellQuote(DETACHED_UNDO)}
on_signal() {
  trap '' HUP INT TERM PIPE
  if [ -n "$ARMED$OPENED" ]; then
    if command -v setsid >/dev/null 2>&1; then
      setsid /bin/sh -c "$UNDO" tolvanrik-undo "$ARMED" "$OPENED" "$FW" "$OLD_PORTS" "$V6" "$RELOADED" </dev/null >/dev/null 2>&1 &
      wait $!
    else undo >/dev/null 2>&1; fi
  fi
  exit "$1"
}
trap 'on_signal 129' HUP; trap 'on_signal 130' INT; trap 'on_signal 143' TERM; trap 'on_signal 141' PIPE
[ -f "$C" ] || fail "$C not found. Is OpenSSH server installed?"
backup() {
  OLD_PORTS=$(for L in $(sshd_ports); do listening "$L" && printf '%s ' "$L"; done)
  if [ -d "$D" ]; then tar -C /etc/ssh -cf "$B" sshd_config sshd_config.d; else tar -C /etc/ssh -cf "$B" sshd_config; fi || fail "Could not back up the SSH configuration"
  chmod 600 "$B"
  ARMED=1
}
proven() { ARMED=; OPENED=; }
check_block() {
  awk -v b="# BEGIN tolvanrik $1" -v e="# END tolvanrik $1" '$0 == b { o = 1 } $0 == e { o = 0 } END { exit o }' "$C" || fail "$C has a line \"# BEGIN tolvanrik $1\" without its \"# END tolvanrik $1\" line after it. Fix the file by hand first."
}
set_block() {
  sed -i "/^# BEGIN tolvanrik $1\$/,/^# END tolvanrik $1\$/d" "$C" || fail "Could not edit $C"
  [ -n "$2" ] || return 0
  T=$(mktemp) && { printf '# BEGIN tolvanrik %s\n%s\n# END tolvanrik %s\n' "$1" "$2" "$1"; cat "$C"; } > "$T" && cat "$T" > "$C"; R=$?; rm -f "$T"
  [ $R -eq 0 ] || fail "Could not write $C"
}
apply() {
  sshd_test || { printf '%s\n' "$O" >&2; fail "sshd rejected the new configuration" "$(printf '%s\n' "$O" | grep -m 1 '[[:alnum:]]')"; }
  if [ -n "$WANT" ]; then
    G=$(sshd_ports)
    [ -z "$G" ] || [ "$G" = "$WANT" ] || fail "sshd would listen on $G rather than $WANT (a Port line this app cannot change, perhaps in a file included from elsewhere)"
  fi
  RELOADED=1
  sshd_reload || fail "Reloading sshd failed"
}`)

export const firewallPrelude = sh.script(String.raw`
if command -v ufw >/dev/null 2>&1 && ufw status 2>/dev/null | grep -q 'Status: active'; then FW=ufw
elif command -v firewall-cmd >/dev/null 2>&1 && firewall-cmd --state >/dev/null 2>&1; then FW=firewalld
elif command -v iptables >/dev/null 2>&1 && iptables -S INPUT 2>/dev/null | grep -qE '^-P INPUT (DROP|REJECT)|-j (DROP|REJECT)'; then FW=iptables; fi${FIREWALL_FUNCTIONS}
fw_open() {
  [ -n "$FW" ] || return 0
  if fw_has "$1"; then echo "Port $1 is already open in $FW"; return 0; fi
  case "$FW" in
    ufw) ufw allow "$1/tcp" >/dev/null || fail "ufw: could not open port $1" ;;
    firewalld) firewall-cmd -q --permanent --add-port="$1/tcp" || fail "firewalld: could not open port $1" ;;
    iptables)
      iptables -I INPUT -p tcp --dport "$1" -j ACCEPT || fail "iptables: could not open port $1"
      if command -v ip6tables >/dev/null 2>&1 && ! ip6tables -C INPUT -p tcp --dport "$1" -j ACCEPT 2>/dev/null; then ip6tables -I INPUT -p tcp --dport "$1" -j ACCEPT 2>/dev/null && V6="$V6 $1"; fi ;;
  esac
  OPENED="$OPENED $1"
  if fw_lasting; then echo "Opened port $1 in $FW"
  else echo "Opened port $1 in iptables until the next reboot: the firewall rules would not survive a reboot (there is neither netfilter-persistent nor /etc/sysconfig/iptables)"; fi
}
fw_close() {
  [ -n "$FW" ] || return 0
  case "$FW" in
    ufw)
      for r in "$1/tcp" "$1"; do ufw delete allow "$r" >/dev/null 2>&1; ufw delete limit "$r" >/dev/null 2>&1; done
      if [ "$1" = 22 ]; then for r in OpenSSH ssh; do ufw delete allow "$r" >/dev/null 2>&1; ufw delete limit "$r" >/dev/null 2>&1; done; fi ;;
    firewalld)
      firewall-cmd -q --permanent --remove-port="$1/tcp" 2>/dev/null
      [ "$1" = 22 ] && firewall-cmd -q --permanent --remove-service=ssh 2>/dev/null ;;
    iptables)
      while iptables -D INPUT -p tcp --dport "$1" -j ACCEPT 2>/dev/null; do :; done
      if command -v ip6tables >/dev/null 2>&1; then while ip6tables -D INPUT -p tcp --dport "$1" -j ACCEPT 2>/dev/null; do :; done; fi ;;
  esac
  if fw_allows "$1"; then echo "Port $1 stays open in $FW: a rule of another form lets it in (see the Firewall page)"
  else echo "Closed port $1 in $FW"; fi
}
selinux_allow() {
  command -v getenforce >/dev/null 2>&1 && [ "$(getenforce 2>/dev/null)" = Enforcing ] || return 0
  command -v semanage >/dev/null 2>&1 || dnf -y -q install policycoreutils-python-utils >/dev/null 2>&1 || yum -y -q install policycoreutils-python >/dev/null 2>&1
  command -v semanage >/dev/null 2>&1 || fail "SELinux is enforcing but semanage is missing; install policycoreutils-python-utils first"
  semanage port -a -t ssh_port_t -p tcp "$1" 2>/dev/null || semanage port -m -t ssh_port_t -p tcp "$1" 2>/dev/null || fail "SELinux: could not allow sshd on port $1"
  echo "SELinux: allowed sshd on port $1"
}`)

export const BACKUP_PATH = '/etc/ssh/.tolvanrik-backup.tar'
export const ROOT_LOGIN_VALUES = ['yes', 'prohibit-password', 'no']

const portWord = (port) => unquoted.int(port, { min: 1, max: 65535 })

const script = (lines) => sh.join(lines.filter(Boolean))

// Every form sshd reads a Port line in: "Port 22", "Port=22", "port = 22",
// with blanks or tabs in front, the number possibly in quotes.
const COMMENT_PORT_LINES = sh.script(
  String.raw`for f in "$C" "$D"/*.conf; do [ ! -f "$f" ] || sed -i -E 's/^([[:space:]]*[Pp][Oo][Rr][Tt]([[:space:]]*=[[:space:]]*|[[:space:]]+)"?[0-9]+.*)$/# (tolvanrik) \1/' "$f" || fail "Could not edit $f"; done`,
)

const LISTEN_ADDRESS_CHECK = sh.script(
  String.raw`if cat "$C" "$D"/*.conf 2>/dev/null | grep -qEi '^[[:space:]]*ListenAddress([[:space:]]*=[[:space:]]*|[[:space:]]+)"?([0-9.]+|\[[^]]*\]|[A-Za-z][A-Za-z0-9.-]*):[0-9]+'; then fail "A ListenAddress line in the SSH config sets its own port. Change the port by hand."; fi`,
)

// The steps of a port change after the two preludes, one command each, so
// that a test can interrupt the script between any two of them.
// ports: what sshd listens on afterwards; addPorts are checked, labelled and
// opened first; closePorts are closed in the firewall once the new list works.
export function portChangeSteps(ports, addPorts, closePorts) {
  if (!ports.length) throw new RangeError('sshd needs at least one port')
  const all = ports.map(portWord)
  const added = addPorts.map(portWord)
  const closed = closePorts.map(portWord)
  const block = sh.join(
    all.map((p) => sh`Port ${p}`),
    '\n',
  )
  // As sshd_ports prints them: sorted, between blanks.
  const wanted = sh.script([...new Set(all.map(Number))].sort((a, b) => a - b).join(' '))
  return [
    LISTEN_ADDRESS_CHECK,
    sh`check_block ports`,
    ...added.map((p) => sh`in_use ${p} && fail "Port ${p} is already used by another program"`),
    // Rules that are lost at a reboot must not be all that lets SSH in once
    // the old port is gone: after the reboot only the old one would be open.
    sh`WANT="${wanted}"; DROP="${sh.join(closed, ' ')}"; for L in $(sshd_ports); do case " $WANT " in *" $L "*) ;; *) DROP="$DROP $L" ;; esac; done`,
    sh`[ -z "$DROP" ] || fw_lasting || fail "sshd keeps listening on its old port: the firewall rules would not survive a reboot (there is neither netfilter-persistent nor /etc/sysconfig/iptables), and after one only the old port would be open. Keep both ports, or make the iptables rules persistent first."`,
    ...added.map((p) => sh`selinux_allow ${p}`),
    ...added.map((p) => sh`fw_open ${p}`),
    sh`fw_commit`,
    sh`backup`,
    COMMENT_PORT_LINES,
    sh`set_block ports "${block}"`,
    sh`apply`,
    sh`wait_listening "$WANT" || fail "sshd is not listening on port $MISSING after the reload"`,
    sh`proven`,
    sh`L=$(sshd_ports); echo "sshd now listens on: $(echo "\${L:-$WANT}" | sed 's/ /, /g')"`,
    ...closed.map((p) => sh`fw_close ${p}`),
    closed.length > 0 && sh`fw_commit`,
    sh`F2B=/etc/fail2ban/jail.d/tolvanrik-sshd.conf; if [ -f "$F2B" ]; then sed -i "s/^port *=.*/port = ${sh.join(all, ',')}/" "$F2B"; fail2ban-client reload >/dev/null 2>&1; fi`,
    sh`true`,
  ].filter(Boolean)
}

export const portChangeScript = (ports, addPorts, closePorts) =>
  script([sshdPrelude, firewallPrelude, ...portChangeSteps(ports, addPorts, closePorts)])

// Puts back the configuration saved before the latest change, and proves
// that sshd listens on its ports again.
export function restoreSshScript(closePorts = []) {
  const closed = closePorts.map(portWord)
  return script([
    sshdPrelude,
    firewallPrelude,
    sh`[ -f "$B" ] || fail "No backup to restore"`,
    sh`restore || fail "Could not unpack $B"`,
    sh`apply`,
    sh`wait_listening "$(sshd_ports)" || fail "sshd is not listening on port $MISSING after the restore"`,
    sh`echo "Previous SSH configuration restored"`,
    ...closed.map((p) => sh`fw_close ${p}`),
    closed.length > 0 && sh`fw_commit`,
    sh`true`,
  ])
}

// rootLogin: the PermitRootLogin value; KbdInteractiveAuthentication goes
// off with passwords, or PAM would still ask for one.
export function sshLoginScript(rootLogin, allowPasswords) {
  const root = unquoted.keyword(rootLogin, ROOT_LOGIN_VALUES)
  const lines = [
    sh`PermitRootLogin ${root}`,
    allowPasswords ? sh`PasswordAuthentication yes` : sh`PasswordAuthentication no`,
    !allowPasswords && sh`KbdInteractiveAuthentication no`,
  ].filter(Boolean)
  return script([
    sshdPrelude,
    sh`check_block auth`,
    sh`backup`,
    sh`set_block auth "${sh.join(lines, '\n')}"`,
    sh`apply`,
    sh`proven`,
    sh`echo "SSH login settings applied"`,
  ])
}

export function scriptSamples() {
  return [
    { name: 'add a port', script: portChangeScript([22, 2222], [2222], []) },
    { name: 'switch ports', script: portChangeScript([2222], [], [22]) },
    { name: 'restore', script: restoreSshScript([2222]) },
    { name: 'restore alone', script: restoreSshScript([]) },
    { name: 'keys only', script: sshLoginScript('prohibit-password', false) },
    { name: 'passwords allowed', script: sshLoginScript('yes', true) },
  ]
}
