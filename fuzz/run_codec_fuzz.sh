#!/usr/bin/env bash
# Builds the codec fuzzer with clang (libFuzzer, AddressSanitizer, UBSan)
# and runs it for a bounded time from a fresh seed corpus.  Fails on any
# crash, leak, sanitizer report or oversized allocation.
#   run_codec_fuzz.sh SOURCE_DIR WORK_DIR [SECONDS]
set -euo pipefail

src=$1
work=$2
seconds=${3:-30}
cxx=${CLANGXX:-clang++}

mkdir -p "$work"
flags=(-std=c++20 -g -O1 -Wall -Wextra -I"$src/src" -I"$src/fuzz")
sources=("$src/src/support/codec.cpp" "$src/src/support/bytearray.cpp")

"$cxx" "${flags[@]}" -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  "$src/fuzz/codec_fuzz.cpp" "${sources[@]}" -o "$work/codec_fuzz"
"$cxx" "${flags[@]}" "$src/fuzz/codec_fuzz_seeds.cpp" "$src/src/support/codec.cpp" -o "$work/codec_fuzz_seeds"

rm -rf "$work/corpus"
mkdir -p "$work/corpus"
"$work/codec_fuzz_seeds" "$work/corpus"

cd "$work"
# Inputs are small, so an allocation beyond 64 MB means the decoder trusted
# a length it should not have.
exec ./codec_fuzz -max_total_time="$seconds" -timeout=10 -max_len=4096 \
  -malloc_limit_mb=64 -rss_limit_mb=2048 -print_final_stats=1 corpus
