#!/bin/sh
# Peak resident memory of the core while sftp_download takes a folder of many
# one-byte files, beside OpenSSH's `sftp -r` on the same folder in the same
# run. Not part of the tests; run it by hand, as root (throw-away account):
#
#   sudo bench/sftp_many_files.sh [BUILD_DIR] [FILES]
#
# Defaults: build, 100000 files. Target: the core's peak at most 150 MB.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
files=${2:-100000}
out="$build/bench"
mkdir -p "$out"

if [ "$(id -u)" -ne 0 ]; then
    echo "sftp_many_files: run as root" >&2
    exit 1
fi

ninja -C "$build" tolvanrik_core >/dev/null
# shellcheck disable=SC2046
g++ -std=c++20 -O2 -DASIO_STANDALONE -DASIO_NO_DEPRECATED -I"$top/src" -I"$top/tests" \
    "$top/bench/sftp_many_files.cc" "$top/tests/fixtures/sshd.cc" "$top/tests/fixtures/dispatch.cc" \
    "$top/tests/fixtures/temp_dir.cc" "$top/tests/fixtures/loopback_server.cc" "$build/libtolvanrik_core.a" \
    $(pkg-config --cflags --libs libssh libsecret-1 libbrotlidec libcurl libsodium libargon2) \
    -lcrypto -lssl -lutil -pthread -Wl,--wrap=recv -Wl,--wrap=poll -o "$out/sftp_many_files"
exec "$out/sftp_many_files" "$files"
