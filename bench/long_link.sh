#!/bin/sh
# The core against OpenSSH on a long link, same run: a large file and a
# folder of small files each way, a copy between two servers, connecting and
# a one-shot command. Not part of the tests; run it by hand, as root (a
# throw-away account is made for it):
#
#   sudo bench/long_link.sh [DELAY_MS] [BUILD_DIR] [SIZE_MB] [FILES] [ROUNDS] [PARTS]
#
# Defaults: 25 ms each way, build, 128 MiB, 1000 files, 1 round, every part
# (PARTS: a comma-separated choice of large, folder, copy, connect; or down,
# the large download alone). DELAY_MS 0
# connects straight to the servers on loopback (use SIZE_MB 512 there). The
# delay comes from a relay of the benchmark itself, so no netem is needed.
# LONG_LINK_WRAP, when set, is a command line that runs the benchmark (a
# profiler, say).
# LONG_LINK_EACH, when set, prints every time measured, not only the best;
# LONG_LINK_CPU the CPU each process spent on each download of the large file.
set -eu
delay=${1:-25}
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${2:-$top/build}" && pwd)
size=${3:-128}
files=${4:-1000}
rounds=${5:-1}
parts=${6:-}
out="$build/bench"
mkdir -p "$out"
if [ "$(id -u)" -ne 0 ]; then
    echo "long_link: run as root" >&2
    exit 1
fi

ninja -C "$build" tolvanrik_core >/dev/null
# libssh as the core links it: its archive, reads and polls wrapped.
cached() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
# shellcheck disable=SC2046
g++ -std=c++20 -O2 -DASIO_STANDALONE -DASIO_NO_DEPRECATED -I"$top/src" -I"$top/tests" \
    "$top/bench/long_link.cc" "$top/tests/fixtures/sshd.cc" "$top/tests/fixtures/dispatch.cc" \
    "$top/tests/fixtures/temp_dir.cc" "$build/libtolvanrik_core.a" \
    "$(cached LIBSSH_ARCHIVE)" "$(cached GSSAPI_LIBRARY)" -lz -Wl,--wrap=recv -Wl,--wrap=poll \
    $(pkg-config --cflags --libs libsecret-1 libbrotlidec libcurl libsodium libargon2) \
    -lcrypto -lssl -lutil -pthread -o "$out/long_link"
exec ${LONG_LINK_WRAP:-} "$out/long_link" "$delay" "$size" "$files" "$rounds" "$parts"
