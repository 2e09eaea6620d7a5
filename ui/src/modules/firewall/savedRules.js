// Where iptables rules are kept for the next boot, and how they are saved:
// the SSH port change and the Firewall page both go through save_rules.

// rules_files: the IPv4 and IPv6 files the boot loads, or nothing when no
// service here loads saved rules. save_rules 4|6|all: those files, each
// written whole and renamed over the old one, so a cut save leaves the old
// rules rather than an empty file. E says why it failed. Plain text, taken
// into whole scripts whose own lines read E.
export const SAVE_RULES_FUNCTIONS = String.raw`
rules_files() {
  if command -v netfilter-persistent >/dev/null 2>&1; then echo /etc/iptables/rules.v4 /etc/iptables/rules.v6
  elif [ -f /etc/sysconfig/iptables ] || [ -f /usr/lib/systemd/system/iptables.service ] || [ -f /etc/init.d/iptables ]; then echo /etc/sysconfig/iptables /etc/sysconfig/ip6tables
  fi
}
rules_saved() { [ -n "$(rules_files)" ]; }
save_family() { mkdir -p "$(dirname "$2")" && replace_file -m 640 -- "$2" "$1"; }
# shellcheck disable=SC2034 # E is read by the script that calls it
save_rules() {
  F=$(rules_files)
  [ -n "$F" ] || { E="Nothing on this server loads saved iptables rules at boot: install iptables-persistent (Debian, Ubuntu) or iptables-services (Red Hat family) first"; return 1; }
  F4=$(echo "$F" | cut -d " " -f 1); F6=$(echo "$F" | cut -d " " -f 2)
  if [ "$1" != 6 ]; then save_family iptables-save "$F4" || { E="iptables: saving the rules to $F4 failed, they would not survive a reboot"; return 1; }; fi
  if [ "$1" != 4 ] && command -v ip6tables-save >/dev/null 2>&1 && { [ "$1" = 6 ] || [ -f "$F6" ] || command -v netfilter-persistent >/dev/null 2>&1; }; then
    save_family ip6tables-save "$F6" || { E="ip6tables: saving the rules to $F6 failed, they would not survive a reboot"; return 1; }
  fi
}`
