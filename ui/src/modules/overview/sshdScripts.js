// Changing the SSH daemon's configuration without locking anyone out: check
// first, open the firewall, back up, edit, test with sshd -t, reload, and put
// the backup back whenever a step after it fails.
import { sh, unquoted } from '../../shell.js'

// Once the backup exists, every failure goes through `rollback` (or restores
// and reloads itself), so a failed change never stays half written. sshd -t
// may print several lines: all of them go to the log, the first one with
// words in it (not a banner of @ signs) into the message, which is the
// script's last line.
export const sshdPrelude = sh.script(String.raw`
fail() { echo "$*" >&2; exit 1; }
C=/etc/ssh/sshd_config; D=/etc/ssh/sshd_config.d; B=/etc/ssh/.tolvanrik-backup.tar
SSHD=$(command -v sshd 2>/dev/null || echo /usr/sbin/sshd)
[ -f "$C" ] || fail "$C not found. Is OpenSSH server installed?"
backup() {
  if [ -d "$D" ]; then tar -C /etc/ssh -cf "$B" sshd_config sshd_config.d; else tar -C /etc/ssh -cf "$B" sshd_config; fi || fail "Could not back up the SSH configuration"
  chmod 600 "$B"
}
restore() { [ -f "$B" ] && tar -C /etc/ssh -xf "$B"; }
rollback() { restore || echo "Could not restore $B" >&2; fail "$*"; }
check_block() {
  awk -v b="# BEGIN tolvanrik $1" -v e="# END tolvanrik $1" '$0 == b { o = 1 } $0 == e { o = 0 } END { exit o }' "$C" || fail "$C has a line \"# BEGIN tolvanrik $1\" without its \"# END tolvanrik $1\" line after it. Fix the file by hand first."
}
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
set_block() {
  sed -i "/^# BEGIN tolvanrik $1\$/,/^# END tolvanrik $1\$/d" "$C" || rollback "Could not edit $C"
  [ -n "$2" ] || return 0
  T=$(mktemp) && { printf '# BEGIN tolvanrik %s\n%s\n# END tolvanrik %s\n' "$1" "$2" "$1"; cat "$C"; } > "$T" && cat "$T" > "$C"; R=$?; rm -f "$T"
  [ $R -eq 0 ] || rollback "Could not write $C"
}
apply() {
  sshd_test || { printf '%s\n' "$O" >&2; rollback "sshd rejected the new configuration, changes rolled back: $(printf '%s\n' "$O" | grep -m 1 '[[:alnum:]]')"; }
  sshd_reload || { restore; sshd_reload; fail "Reloading sshd failed, changes rolled back"; }
}
listeners() { if command -v ss >/dev/null 2>&1; then ss -ltnp 2>/dev/null; else netstat -ltnp 2>/dev/null; fi; }
listening() { listeners | awk -v p=":$1" '$4 ~ p"$"' | grep -q .; }
in_use() { listeners | awk -v p=":$1" '$4 ~ p"$"' | grep -v sshd | grep -q .; }`)

export const firewallPrelude = sh.script(String.raw`
FW=
if command -v ufw >/dev/null 2>&1 && ufw status 2>/dev/null | grep -q 'Status: active'; then FW=ufw
elif command -v firewall-cmd >/dev/null 2>&1 && firewall-cmd --state >/dev/null 2>&1; then FW=firewalld
elif command -v iptables >/dev/null 2>&1 && iptables -S INPUT 2>/dev/null | grep -qE '^-P INPUT (DROP|REJECT)|-j (DROP|REJECT)'; then FW=iptables; fi
fw_open() {
  case "$FW" in
    ufw) ufw allow "$1/tcp" >/dev/null || fail "ufw: could not open port $1" ;;
    firewalld) firewall-cmd -q --permanent --add-port="$1/tcp" || fail "firewalld: could not open port $1" ;;
    iptables)
      iptables -C INPUT -p tcp --dport "$1" -j ACCEPT 2>/dev/null || iptables -I INPUT -p tcp --dport "$1" -j ACCEPT || fail "iptables: could not open port $1"
      if command -v ip6tables >/dev/null 2>&1; then ip6tables -C INPUT -p tcp --dport "$1" -j ACCEPT 2>/dev/null || ip6tables -I INPUT -p tcp --dport "$1" -j ACCEPT 2>/dev/null; fi ;;
  esac
  [ -n "$FW" ] && echo "Opened port $1 in $FW"
  true
}
fw_close() {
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
  [ -n "$FW" ] && echo "Closed port $1 in $FW"
  true
}
fw_commit() {
  case "$FW" in
    firewalld) firewall-cmd -q --reload ;;
    iptables)
      if command -v netfilter-persistent >/dev/null 2>&1; then netfilter-persistent save >/dev/null 2>&1
      elif [ -f /etc/sysconfig/iptables ]; then iptables-save > /etc/sysconfig/iptables; fi ;;
  esac
  true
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

// ports: what sshd listens on afterwards; addPorts are checked, labelled and
// opened first; closePorts are closed in the firewall once the new list works.
export function portChangeScript(ports, addPorts, closePorts) {
  if (!ports.length) throw new RangeError('sshd needs at least one port')
  const all = ports.map(portWord)
  const added = addPorts.map(portWord)
  const closed = closePorts.map(portWord)
  const block = sh.join(
    all.map((p) => sh`Port ${p}`),
    '\n',
  )
  return script([
    sshdPrelude,
    firewallPrelude,
    sh.script(
      `if cat "$C" "$D"/*.conf 2>/dev/null | grep -qEi '^[[:space:]]*ListenAddress[[:space:]]+([0-9.]+|\\[[^]]*\\]|[A-Za-z][A-Za-z0-9.-]*):[0-9]+'; then fail "A ListenAddress line in the SSH config sets its own port. Change the port by hand."; fi`,
    ),
    sh`check_block ports`,
    ...added.map((p) => sh`in_use ${p} && fail "Port ${p} is already used by another program"`),
    ...added.map((p) => sh`selinux_allow ${p}`),
    ...added.map((p) => sh`fw_open ${p}`),
    sh`fw_commit`,
    sh`backup`,
    sh.script(
      `for f in "$C" "$D"/*.conf; do [ ! -f "$f" ] || sed -i -E 's/^([[:space:]]*[Pp][Oo][Rr][Tt][[:space:]]+[0-9]+.*)$/# (tolvanrik) \\1/' "$f" || rollback "Could not edit $f"; done`,
    ),
    sh`set_block ports "${block}"`,
    sh`apply`,
    sh`echo "sshd now listens on: ${sh.join(all, ', ')}"`,
    sh`sleep 1`,
    ...all.map(
      (p) =>
        sh`listening ${p} || { restore; sshd_reload; fail "sshd is not listening on port ${p} after the reload, changes rolled back"; }`,
    ),
    ...closed.map((p) => sh`fw_close ${p}`),
    closed.length > 0 && sh`fw_commit`,
    sh`F2B=/etc/fail2ban/jail.d/tolvanrik-sshd.conf; if [ -f "$F2B" ]; then sed -i "s/^port *=.*/port = ${sh.join(all, ',')}/" "$F2B"; fail2ban-client reload >/dev/null 2>&1; fi`,
    sh`true`,
  ])
}

// Puts back the configuration saved before the latest change.
export function restoreSshScript(closePorts = []) {
  const closed = closePorts.map(portWord)
  return script([
    sshdPrelude,
    firewallPrelude,
    sh`[ -f "$B" ] || fail "No backup to restore"`,
    sh`restore || fail "Could not unpack $B"`,
    sh`apply`,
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
