#!/bin/sh
# Builds and runs the remote terminal throughput benchmark against the core
# library of a build directory. Not part of the tests; run it by hand.
# Usage: bench/term_throughput.sh [BUILD_DIR] [SIZE_MB] [ROUNDS]
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
size=${2:-200}
rounds=${3:-3}
out="$build/bench"
mkdir -p "$out"

ninja -C "$build" tolvanrik_core >/dev/null
# shellcheck disable=SC2046
g++ -std=c++20 -O2 -DASIO_STANDALONE -DASIO_NO_DEPRECATED -I"$top/src" -I"$top/tests" \
    "$top/bench/term_throughput.cc" "$top/tests/fixtures/sshd.cc" "$top/tests/fixtures/dispatch.cc" \
    "$top/tests/fixtures/temp_dir.cc" "$build/libtolvanrik_core.a" \
    $(pkg-config --cflags --libs libssh libsecret-1 libbrotlidec libcurl libsodium libargon2) \
    -lcrypto -lssl -lutil -pthread -Wl,--wrap=recv -Wl,--wrap=poll -o "$out/term_throughput"
exec "$out/term_throughput" "$size" "$rounds"
