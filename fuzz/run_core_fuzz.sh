#!/usr/bin/env bash
# Builds fuzz/NAME_fuzz.cpp against the clang build of the core modules
# (build_fuzz_core.sh), writes its seed corpus with fuzz/NAME_fuzz_seeds.cpp
# and fuzzes for a bounded time.  Fails on any crash, leak, sanitizer
# report, failed reference check or oversized allocation.
#   run_core_fuzz.sh SOURCE_DIR CORE_DIR WORK_DIR NAME [SECONDS [MAX_LEN]]
set -euo pipefail

src=$1
core=$2
work=$3
name=$4
seconds=${5:-30}
maxlen=${6:-4096}
cxx=${CLANGXX:-clang++}

bash "$src/fuzz/build_fuzz_core.sh" "$src" "$core"

mkdir -p "$work"
flags=(-std=c++20 -g -O1 -Wall -Wextra -I"$src/src" -I"$src/fuzz" -fno-sanitize=function
       -fno-sanitize-recover=undefined)
libs=("$src/fuzz/core_fuzz_stubs.cpp" "$core/libzintra_fuzzcore.a" -lfmt -lcrypto -lpthread)

"$cxx" "${flags[@]}" -fsanitize=fuzzer,address,undefined "$src/fuzz/${name}_fuzz.cpp" "${libs[@]}" \
  -o "$work/${name}_fuzz"
"$cxx" "${flags[@]}" -fsanitize=address,undefined "$src/fuzz/${name}_fuzz_seeds.cpp" "${libs[@]}" \
  -o "$work/${name}_fuzz_seeds"

rm -rf "$work/corpus"
mkdir -p "$work/corpus"
"$work/${name}_fuzz_seeds" "$work/corpus"

cd "$work"
# No input reaches 64 MB of live allocations unless a length from it was
# trusted.
exec "./${name}_fuzz" -max_total_time="$seconds" -timeout=10 -max_len="$maxlen" \
  -malloc_limit_mb=64 -rss_limit_mb=2048 -print_final_stats=1 corpus
