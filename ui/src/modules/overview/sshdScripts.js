// Changing the SSH daemon's configuration without locking anyone out: one
// change at a time (the access lock), check first, open the firewall, back
// up, write each changed file whole, test with sshd -t, reload, and put the
// backup back whenever a step after it fails. Every step that fails stops
// the script.
import { sh, shellQuote, unquoted } from '../../shell.js'
import { ACCESS_LOCK } from './accessLock.js'
import { REPLACE_FILE } from '../../session/replaceFile.js'
import { SAVE_RULES_FUNCTIONS } from '../firewall/savedRules.js'

// The functions the scripts and their undo share: reading, testing, writing
// and reloading the daemon's configuration. Messages are read in English
// whatever the server's language. U marks a change that has begun on the
// configuration and is not proven yet; it holds the ports that change opened.
const SSHD_FUNCTIONS = String.raw`
export LC_ALL=C
${REPLACE_FILE}
C=/etc/ssh/sshd_config; D=/etc/ssh/sshd_config.d; B=/etc/ssh/.tolvanrik-backup.tar; U=/etc/ssh/.tolvanrik-unfinished
SSHD=$(command -v sshd 2>/dev/null || echo /usr/sbin/sshd)
# Each saved file is put back whole; one that is as saved already (a
# read-only one the change never touched) is left alone.
restore() {
  [ -f "$B" ] || return 1
  X=$(mktemp -d) || return 1
  R=1
  if tar -C "$X" -xpf "$B" 2>/dev/null && tar -tf "$B" > "$X/.list"; then
    R=0
    while IFS= read -r f; do
      case "$f" in */ | '') continue ;; esac
      # shellcheck disable=SC2094 # the copy in X is read, the file in /etc/ssh replaced
      cmp -s "$X/$f" "/etc/ssh/$f" || replace_file -m "$(stat -c %a "$X/$f")" -- "/etc/ssh/$f" < "$X/$f" || R=1
    done < "$X/.list"
  fi
  rm -rf "$X"
  return $R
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
} 9>&-
listeners() { if command -v ss >/dev/null 2>&1; then ss -ltnp 2>/dev/null; else netstat -ltnp 2>/dev/null; fi; }
# Only sshd counts as listening on an SSH port (systemd's socket when sshd is
# socket-activated); a line without its process (no root) is taken as it is.
listening() {
  S=; socket_mode && S=1
  listeners | awk -v p=":$1" -v s="$S" '$4 ~ p"$" {
    if ($0 ~ /"sshd"|[0-9]\/sshd/ || (s && $0 ~ /"systemd"|[0-9]\/systemd/) || $0 !~ /users:\(|[0-9]+\/[^ ]/) f = 1 }
    END { exit !f }'
}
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
// whether iptables rules outlive a reboot here. OPENED holds the ports whose
// lasting rule this run added (ufw, firewalld's permanent configuration,
// iptables), EXTRA those whose second rule it added (firewalld's runtime
// configuration, ip6tables): the undo takes away exactly these.
const FIREWALL_FUNCTIONS = String.raw`${SAVE_RULES_FUNCTIONS}
fw_lasting() { [ "$FW" != iptables ] || rules_saved; }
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
    firewalld)
      for M in --permanent ''; do
        # shellcheck disable=SC2086
        firewall-cmd -q $M --query-port="$1/tcp" 2>/dev/null || { [ "$1" = 22 ] && firewall-cmd -q $M --query-service=ssh 2>/dev/null; } || return 1
      done ;;
    iptables) iptables -S INPUT 2>/dev/null | grep -qE -- "-p tcp .*--dport $1( |$).*-j ACCEPT" ;;
    *) false ;;
  esac
}
fw_drop() {
  R=0
  case " $OPENED " in *" $1 "*)
    case "$FW" in
      ufw) ufw delete allow "$1/tcp" >/dev/null 2>&1 || R=1 ;;
      firewalld) firewall-cmd -q --permanent --remove-port="$1/tcp" 2>/dev/null || R=1 ;;
      iptables) iptables -D INPUT -p tcp --dport "$1" -j ACCEPT 2>/dev/null || R=1 ;;
    esac ;;
  esac
  case " $EXTRA " in *" $1 "*)
    case "$FW" in
      firewalld) firewall-cmd -q --remove-port="$1/tcp" 2>/dev/null || R=1 ;;
      iptables) ip6tables -D INPUT -p tcp --dport "$1" -j ACCEPT 2>/dev/null || R=1 ;;
    esac ;;
  esac
  return $R
}
# firewalld's runtime and permanent rules are each changed by their own
# command, so nothing here reloads it (a reload drops runtime-only rules).
fw_commit() {
  case "$FW" in
    iptables) rules_saved || return 0; save_rules all || return 1 ;;
  esac
  true
}`

// Puts back what this run changed: the configuration once the backup exists
// (tested before the reload, and proved by the old listeners coming back),
// then the firewall rules it added, except for a port sshd listens on by the
// configuration now in place. NOTE says how that went.
const UNDO_FUNCTION = String.raw`
undo() {
  NOTE=
  if [ -n "$ARMED" ]; then
    ARMED=
    # A daemon that was not reloaded yet still runs the old configuration.
    if ! restore; then NOTE=", and putting the previous configuration back failed (it is saved in $B)"
    elif [ -z "$RELOADED" ]; then NOTE=", changes rolled back"; rm -f "$U"
    elif sshd_test && sshd_reload; then
      NOTE=", changes rolled back"; rm -f "$U"
      [ -z "$OLD_PORTS" ] || wait_listening "$OLD_PORTS" || NOTE="$NOTE, but sshd does not listen on port $MISSING again"
    else NOTE=", and the previous configuration is back in place but sshd did not reload it"; fi
  fi
  if [ -n "$OPENED$EXTRA" ]; then
    [ -n "$NOTE" ] || NOTE=", changes rolled back"
    N=" $(sshd_ports) "
    for Q in $(echo "$OPENED $EXTRA" | tr ' ' '\n' | sort -u); do
      case "$N" in *" $Q "*) NOTE="$NOTE; port $Q stays open in $FW: sshd listens on it"; continue ;; esac
      fw_drop "$Q" || NOTE="$NOTE; port $Q stays open in $FW"
    done
    OPENED=; EXTRA=
    fw_commit >/dev/null 2>&1 || NOTE="$NOTE; $FW did not save the change"
  fi
}`

// The undo as a script of its own, for the signal handler below. It runs
// with the lock the script took (fd 9 is inherited), so it needs none.
const DETACHED_UNDO = `${SSHD_FUNCTIONS}${FIREWALL_FUNCTIONS}${UNDO_FUNCTION}
ARMED=$1; OPENED=$2; FW=$3; OLD_PORTS=$4; EXTRA=$5; RELOADED=$6
undo`

// From the backup on (and from the first opened port), every way the script
// can end puts things back: a failure through fail, and HUP, INT, TERM and
// PIPE, which come when the channel closes (tab closed, task cancelled,
// connection lost). The undo then runs in a session of its own, since the
// sudo watcher kills this script's process group two seconds after its TERM;
// it keeps the access lock until it is done. A KILL leaves the marker U,
// which the status probe reports. sshd -t may print several lines: all of
// them go to the log, the first one with words in it (not a banner of @
// signs) into the message, which is the script's last line.
export const sshdPrelude = sh.script(String.raw`${ACCESS_LOCK}${SSHD_FUNCTIONS}${UNDO_FUNCTION}
ARMED=; OPENED=; EXTRA=; OLD_PORTS=; FW=; WANT=; RELOADED=
# shellcheck disable=SC2034 # E names the step running now; the steps read it
E=
fail() {
  trap '' HUP INT TERM PIPE
  undo
  if [ $# -gt 1 ]; then echo "$1$NOTE: $2" >&2; else echo "$1$NOTE" >&2; fi
  exit 1
}
UNDO=${shellQuote(DETACHED_UNDO)}
on_signal() {
  trap '' HUP INT TERM PIPE
  if [ -n "$ARMED$OPENED$EXTRA" ]; then
    if command -v setsid >/dev/null 2>&1; then
      setsid /bin/sh -c "$UNDO" tolvanrik-undo "$ARMED" "$OPENED" "$FW" "$OLD_PORTS" "$EXTRA" "$RELOADED" </dev/null >/dev/null 2>&1 &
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
  echo "$OPENED" > "$U" || fail "Could not write $U"
}
proven() { ARMED=; OPENED=; EXTRA=; rm -f "$U"; }
check_block() {
  awk -v b="# BEGIN tolvanrik $1" -v e="# END tolvanrik $1" '$0 == b { o = 1 } $0 == e { o = 0 } END { exit o }' "$C" || fail "$C has a line \"# BEGIN tolvanrik $1\" without its \"# END tolvanrik $1\" line after it. Fix the file by hand first."
}
# Every form sshd reads a Port line in: "Port 22", "Port=22", "port = 22",
# with blanks or tabs in front, the number possibly in quotes.
PORT_LINE='^[[:space:]]*[Pp][Oo][Rr][Tt]([[:space:]]*=[[:space:]]*|[[:space:]]+)"?[0-9]+'
COMMENT_PORTS="s/($PORT_LINE.*)\$/# (tolvanrik) \\1/"
# C with every block NAME taken out and, when TEXT is given, the new block
# on top; "ports" as a third word also comments the Port lines outside it.
# The new file is made whole and then put in place in one rename.
set_block() {
  T=$(mktemp) || fail "Could not write $C"
  if { [ -z "$2" ] || printf '# BEGIN tolvanrik %s\n%s\n# END tolvanrik %s\n' "$1" "$2" "$1"; sed "/^# BEGIN tolvanrik $1\$/,/^# END tolvanrik $1\$/d" "$C" | if [ -n "$3" ]; then sed -E "$COMMENT_PORTS"; else cat; fi; } > "$T" && replace_file -- "$C" < "$T"; then rm -f "$T"; return 0; fi
  rm -f "$T"; fail "Could not write $C"
}
# Each drop-in with a Port line, commented, built whole and renamed in.
comment_dropins() {
  for f in "$D"/*.conf; do
    if [ ! -f "$f" ] || ! grep -qE "$PORT_LINE" "$f"; then continue; fi
    replace_file -- "$f" sed -E "$COMMENT_PORTS" "$f" || fail "Could not edit $f"
  done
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

// nftables rules of its own (no ufw, firewalld or iptables in front) are
// named, not changed: the login test on a new port tells whether they let it in.
export const firewallPrelude = sh.script(String.raw`
if command -v ufw >/dev/null 2>&1 && ufw status 2>/dev/null | grep -q 'Status: active'; then FW=ufw
elif command -v firewall-cmd >/dev/null 2>&1 && firewall-cmd --state >/dev/null 2>&1; then FW=firewalld
elif command -v iptables >/dev/null 2>&1 && iptables -S INPUT 2>/dev/null | grep -qE '^-P INPUT (DROP|REJECT)|-j (DROP|REJECT)'; then FW=iptables
elif command -v nft >/dev/null 2>&1 && nft list ruleset 2>/dev/null | grep -qE 'hook input.*policy drop|[[:space:]](drop|reject)( with .*)?$'; then FW=nftables; fi${FIREWALL_FUNCTIONS}
fw_open() {
  case "$FW" in
    '') return 0 ;;
    nftables) echo "nftables filters incoming connections here and this app does not change its rules: make sure they let port $1 in"; return 0 ;;
    ufw)
      if fw_allows "$1"; then echo "Port $1 is already open in ufw"; return 0; fi
      ufw allow "$1/tcp" >/dev/null || fail "ufw: could not open port $1"
      OPENED="$OPENED $1" ;;
    firewalld)
      A=
      firewall-cmd -q --permanent --query-port="$1/tcp" 2>/dev/null || { firewall-cmd -q --permanent --add-port="$1/tcp" || fail "firewalld: could not open port $1"; OPENED="$OPENED $1"; A=1; }
      firewall-cmd -q --query-port="$1/tcp" 2>/dev/null || { firewall-cmd -q --add-port="$1/tcp" || fail "firewalld: could not open port $1 in its running configuration"; EXTRA="$EXTRA $1"; A=1; }
      if [ -z "$A" ]; then echo "Port $1 is already open in firewalld"; return 0; fi ;;
    iptables)
      if iptables -C INPUT -p tcp --dport "$1" -j ACCEPT 2>/dev/null; then echo "Port $1 is already open in iptables"; return 0; fi
      iptables -I INPUT -p tcp --dport "$1" -j ACCEPT || fail "iptables: could not open port $1"
      OPENED="$OPENED $1"
      if command -v ip6tables >/dev/null 2>&1 && ! ip6tables -C INPUT -p tcp --dport "$1" -j ACCEPT 2>/dev/null; then ip6tables -I INPUT -p tcp --dport "$1" -j ACCEPT 2>/dev/null && EXTRA="$EXTRA $1"; fi ;;
  esac
  if fw_lasting; then echo "Opened port $1 in $FW"
  else echo "Opened port $1 in iptables until the next reboot: the firewall rules would not survive a reboot (nothing here loads saved rules at boot)"; fi
}
# A port sshd listens on is never closed.
fw_close() {
  [ -n "$FW" ] || return 0
  case " $(sshd_ports) " in *" $1 "*) echo "Port $1 stays open in $FW: sshd listens on it"; return 0 ;; esac
  case "$FW" in
    nftables) echo "Port $1 stays as the nftables rules have it: this app does not change them"; return 0 ;;
    ufw)
      for r in "$1/tcp" "$1"; do ufw delete allow "$r" >/dev/null 2>&1; ufw delete limit "$r" >/dev/null 2>&1; done
      if [ "$1" = 22 ]; then for r in OpenSSH ssh; do ufw delete allow "$r" >/dev/null 2>&1; ufw delete limit "$r" >/dev/null 2>&1; done; fi ;;
    firewalld)
      for M in --permanent ''; do
        # shellcheck disable=SC2086
        firewall-cmd -q $M --remove-port="$1/tcp" 2>/dev/null
        # shellcheck disable=SC2086
        [ "$1" != 22 ] || firewall-cmd -q $M --remove-service=ssh 2>/dev/null
      done ;;
    iptables)
      while iptables -D INPUT -p tcp --dport "$1" -j ACCEPT 2>/dev/null; do :; done
      if command -v ip6tables >/dev/null 2>&1; then while ip6tables -D INPUT -p tcp --dport "$1" -j ACCEPT 2>/dev/null; do :; done; fi ;;
  esac
  if fw_allows "$1"; then echo "Port $1 stays open in $FW: a rule of another form lets it in (see the Firewall page)"
  else echo "Closed port $1 in $FW"; fi
}
selinux_allow() {
  command -v getenforce >/dev/null 2>&1 && [ "$(getenforce 2>/dev/null)" = Enforcing ] || return 0
  command -v semanage >/dev/null 2>&1 || dnf -y -q install policycoreutils-python-utils >/dev/null 2>&1 9>&- || yum -y -q install policycoreutils-python >/dev/null 2>&1 9>&-
  command -v semanage >/dev/null 2>&1 || fail "SELinux is enforcing but semanage is missing; install policycoreutils-python-utils first"
  semanage port -a -t ssh_port_t -p tcp "$1" 2>/dev/null || semanage port -m -t ssh_port_t -p tcp "$1" 2>/dev/null || fail "SELinux: could not allow sshd on port $1"
  echo "SELinux: allowed sshd on port $1"
}`)

export const BACKUP_PATH = '/etc/ssh/.tolvanrik-backup.tar'
export const UNFINISHED_PATH = '/etc/ssh/.tolvanrik-unfinished'
export const ROOT_LOGIN_VALUES = ['yes', 'prohibit-password', 'no']

const portWord = (port) => unquoted.int(port, { min: 1, max: 65535 })

// A step that fails stops the script (and, through fail, undoes what the
// run did so far). Steps that can fail set E to say why.
const stopOnFailure = (step) => sh`${step} || fail "\${E:-The change stopped at a step that failed}"`

const script = (parts) => sh.join(parts.filter(Boolean))

const LISTEN_ADDRESS_CHECK = sh.script(
  String.raw`if cat "$C" "$D"/*.conf 2>/dev/null | grep -qEi '^[[:space:]]*ListenAddress([[:space:]]*=[[:space:]]*|[[:space:]]+)"?([0-9.]+|\[[^]]*\]|[A-Za-z][A-Za-z0-9.-]*):[0-9]+'; then fail "A ListenAddress line in the SSH config sets its own port. Change the port by hand."; fi`,
)

// fail2ban's jail of this app follows the ports; a jail of the distribution
// (Debian enables [sshd] with port = ssh) is named when it is all there is.
const fail2banStep = (ports) =>
  sh`F2B=/etc/fail2ban/jail.d/tolvanrik-sshd.conf; if [ -f "$F2B" ]; then { replace_file -- "$F2B" sed "s/^port *=.*/port = ${ports}/" "$F2B" || { E="Could not write $F2B"; false; }; } && { ! fail2ban-client ping >/dev/null 2>&1 || fail2ban-client reload >/dev/null 2>&1 9>&- || echo "fail2ban did not reload: its sshd jail watches the old ports until it does"; }; elif command -v fail2ban-client >/dev/null 2>&1 && fail2ban-client status sshd >/dev/null 2>&1; then echo "fail2ban's sshd jail still watches the port its own settings name: save the settings under Fail2ban to watch port ${ports}"; fi`

// The steps of a port change after the two preludes, one command each, so
// that a test can interrupt the script between any two of them.
// ports: what sshd listens on afterwards; addPorts are checked, labelled and
// opened first; closePorts are closed in the firewall once the new list works
// and the firewall lets it in.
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
    ...added.map((p) => sh`! in_use ${p} || fail "Port ${p} is already used by another program"`),
    // Rules that are lost at a reboot must not be all that lets SSH in once
    // the old port is gone: after the reboot only the old one would be open.
    sh`WANT="${wanted}"; DROP="${sh.join(closed, ' ')}"; for L in $(sshd_ports); do case " $WANT " in *" $L "*) ;; *) DROP="$DROP $L" ;; esac; done`,
    sh`[ -z "$DROP" ] || fw_lasting || fail "sshd keeps listening on its old port: the firewall rules would not survive a reboot (nothing here loads saved iptables rules at boot), and after one only the old port would be open. Keep both ports, or make the iptables rules persistent first."`,
    ...added.map((p) => sh`selinux_allow ${p}`),
    ...added.map((p) => sh`fw_open ${p}`),
    added.length > 0 && sh`[ -z "$OPENED$EXTRA" ] || fw_commit`,
    sh`backup`,
    sh`set_block ports "${block}" ports`,
    sh`comment_dropins`,
    sh`apply`,
    sh`wait_listening "$WANT" || fail "sshd is not listening on port $MISSING after the reload"`,
    sh`proven`,
    sh`L=$(sshd_ports); echo "sshd now listens on: $(echo "\${L:-$WANT}" | sed 's/ /, /g')"`,
    // The old port goes only once the firewall lets every new one in.
    closed.length > 0 &&
      sh`for L in $WANT; do [ -z "$FW" ] || [ "$FW" = nftables ] || fw_allows "$L" || fail "$FW does not let port $L in, so port ${sh.join(closed, ', ')} stays open. Open port $L in the firewall, then finish again."; done`,
    ...closed.map((p) => sh`fw_close ${p}`),
    closed.length > 0 && sh`fw_commit`,
    fail2banStep(sh.join(all, ',')),
    sh`true`,
  ]
    .filter(Boolean)
    .map(stopOnFailure)
}

export const portChangeScript = (ports, addPorts, closePorts) =>
  script([sshdPrelude, firewallPrelude, ...portChangeSteps(ports, addPorts, closePorts)])

// Puts back the configuration saved before the latest change, and proves
// that sshd listens on its ports again. The marker stays until then, so that
// a restore cut short is offered again.
export function restoreSteps(closePorts = []) {
  const closed = closePorts.map(portWord)
  return [
    sh`[ -f "$B" ] || fail "No backup to restore"`,
    closed.length
      ? sh`[ -f "$U" ] || printf '%s\n' ${sh.join(closed, ' ')} > "$U" || fail "Could not write $U"`
      : sh`[ -f "$U" ] || : > "$U" || fail "Could not write $U"`,
    sh`restore || fail "Could not unpack $B"`,
    sh`apply`,
    sh`wait_listening "$(sshd_ports)" || fail "sshd is not listening on port $MISSING after the restore"`,
    sh`rm -f "$U"`,
    sh`echo "Previous SSH configuration restored"`,
    ...closed.map((p) => sh`fw_close ${p}`),
    closed.length > 0 && sh`fw_commit`,
    sh`true`,
  ]
    .filter(Boolean)
    .map(stopOnFailure)
}

export const restoreSshScript = (closePorts = []) => script([sshdPrelude, firewallPrelude, ...restoreSteps(closePorts)])

// Match blocks that let passwords back in for some logins, as
// "file: Match ..." lines: "keys only" is refused while there are any.
const MATCH_PASSWORDS = sh.script(
  String.raw`M=$(awk 'FNR == 1 { m = "" } tolower($1) == "match" { m = FILENAME ": " $0; next } m != "" && tolower($0) ~ /^[ \t]*(passwordauthentication|kbdinteractiveauthentication)([ \t]*=[ \t]*|[ \t]+)"?yes/ { print m; m = "" }' "$C" "$D"/*.conf 2>/dev/null); [ -z "$M" ] || { printf '%s\n' "$M" >&2; fail "Match blocks still allow password logins: $(printf '%s\n' "$M" | tr '\n' ';' | sed 's/;$//; s/;/; /g'). Change them first, or keep passwords on"; }`,
)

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
    ...[
      sh`check_block auth`,
      !allowPasswords && MATCH_PASSWORDS,
      sh`backup`,
      sh`set_block auth "${sh.join(lines, '\n')}"`,
      sh`apply`,
      sh`proven`,
      sh`echo "SSH login settings applied"`,
    ]
      .filter(Boolean)
      .map(stopOnFailure),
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
