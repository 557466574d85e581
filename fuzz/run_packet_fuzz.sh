#!/usr/bin/env bash
# Builds the packet fuzzer with clang (libFuzzer, AddressSanitizer, UBSan)
# and runs it for a bounded time from a fresh seed corpus.  Fails on any
# crash, leak, sanitizer report or oversized allocation.
#   run_packet_fuzz.sh SOURCE_DIR WORK_DIR [SECONDS]
set -euo pipefail

src=$1
work=$2
seconds=${3:-30}
cxx=${CLANGXX:-clang++}

mkdir -p "$work"
flags=(-std=c++20 -g -O1 -Wall -Wextra -I"$src/src" -I"$src/fuzz")
sources=("$src/src/remote/remote_wire.cpp" "$src/src/support/codec.cpp" "$src/src/support/bytearray.cpp"
         "$src/src/zbase/util.cpp" "$src/src/zbase/util_helpers.cpp"
         "$src/src/system/system_impl_base_posix.cpp")

"$cxx" "${flags[@]}" -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  "$src/fuzz/packet_fuzz.cpp" "${sources[@]}" -lfmt -o "$work/packet_fuzz"
"$cxx" "${flags[@]}" "$src/fuzz/packet_fuzz_seeds.cpp" "${sources[@]}" -lfmt -o "$work/packet_fuzz_seeds"

rm -rf "$work/packet_corpus"
mkdir -p "$work/packet_corpus"
"$work/packet_fuzz_seeds" "$work/packet_corpus"

cd "$work"
# A claimed length is never trusted beyond the bytes present, so inputs of
# at most 4 KB must stay far below 64 MB.
exec ./packet_fuzz -max_total_time="$seconds" -timeout=10 -max_len=4096 \
  -malloc_limit_mb=64 -rss_limit_mb=2048 -print_final_stats=1 packet_corpus
