#!/bin/sh
# SFTP throughput of the core's sftp_upload / sftp_download against OpenSSH's
# sftp client, same run, same cipher, one file up and down. Not part of the
# tests; run it by hand, as root (throw-away account, network namespaces):
#
#   sudo bench/sftp_throughput.sh loopback [BUILD_DIR] [SIZE_MB] [ROUNDS] [CIPHER]
#   sudo bench/sftp_throughput.sh delay    [BUILD_DIR] [SIZE_MB] [ROUNDS] [CIPHER]
#
# Defaults: build, 512 MiB, 3 rounds, chacha20-poly1305@openssh.com.
# "delay" makes two network namespaces joined by a veth pair (10.213.37.0/30,
# only inside them), adds 25 ms of netem delay each way (DELAY_MS overrides;
# 0 skips netem), runs the server in one and the clients in the other, and
# removes everything again on exit, also on failure. Needs iproute2 and a
# kernel with sch_netem. Targets: 1.0x OpenSSH on loopback, 0.9x with delay.
set -eu
mode=${1:-loopback}
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${2:-$top/build}" && pwd)
size=${3:-512}
rounds=${4:-3}
cipher=${5:-chacha20-poly1305@openssh.com}
delay=${DELAY_MS:-25}
out="$build/bench"
mkdir -p "$out"

case "$mode" in
    loopback | delay) ;;
    *) echo "usage: $0 loopback|delay [BUILD_DIR] [SIZE_MB] [ROUNDS] [CIPHER]" >&2; exit 2 ;;
esac
if [ "$(id -u)" -ne 0 ]; then
    echo "sftp_throughput: run as root" >&2
    exit 1
fi

ninja -C "$build" tolvanrik_core >/dev/null
# shellcheck disable=SC2046
g++ -std=c++20 -O2 -DASIO_STANDALONE -DASIO_NO_DEPRECATED -I"$top/src" -I"$top/tests" \
    "$top/bench/sftp_throughput.cc" "$top/tests/fixtures/sshd.cc" "$top/tests/fixtures/dispatch.cc" \
    "$top/tests/fixtures/temp_dir.cc" "$build/libtolvanrik_core.a" \
    $(pkg-config --cflags --libs libssh libsecret-1 libbrotlidec libcurl libsodium libargon2) \
    -lcrypto -lssl -lutil -pthread -Wl,--wrap=recv -Wl,--wrap=poll -o "$out/sftp_throughput"

if [ "$mode" = loopback ]; then
    exec "$out/sftp_throughput" "$size" "$rounds" "$cipher"
fi

# Names carry the pid so that two runs never share them.
client="tolvanrik-sftp-client-$$"
server="tolvanrik-sftp-server-$$"
client_if="tvsc$$"
server_if="tvss$$"
client_address=10.213.37.1
server_address=10.213.37.2

cleanup() {
    ip netns del "$client" 2>/dev/null || true
    ip netns del "$server" 2>/dev/null || true
    ip link del "$client_if" 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

ip netns add "$client"
ip netns add "$server"
ip link add "$client_if" type veth peer name "$server_if"
ip link set "$client_if" netns "$client"
ip link set "$server_if" netns "$server"
ip -n "$client" link set lo up
ip -n "$server" link set lo up
ip -n "$client" addr add "$client_address/30" dev "$client_if"
ip -n "$server" addr add "$server_address/30" dev "$server_if"
ip -n "$client" link set "$client_if" up
ip -n "$server" link set "$server_if" up
if [ "$delay" != 0 ]; then
    if ! ip netns exec "$client" tc qdisc add dev "$client_if" root netem delay "${delay}ms" ||
        ! ip netns exec "$server" tc qdisc add dev "$server_if" root netem delay "${delay}ms"; then
        echo "sftp_throughput: tc netem failed (kernel without sch_netem?)" >&2
        exit 1
    fi
fi
echo "network namespaces: $client ($client_address) -> $server ($server_address), ${delay} ms each way"
ip netns exec "$client" "$out/sftp_throughput" "$size" "$rounds" "$cipher" "$server" "$server_address"
