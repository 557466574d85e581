#!/usr/bin/env bash
# Builds the modules of subsystems 1 to 4 with clang (libFuzzer coverage,
# AddressSanitizer, UBSan) into CORE_DIR/libzintra_fuzzcore.a, for the
# fuzzers whose decoders sit on files, preferences and channels.  The build
# is incremental (ninja with depfiles) and locked, so fuzz tests that run at
# the same time share one build.
#   build_fuzz_core.sh SOURCE_DIR CORE_DIR
set -euo pipefail

src=$1
core=$2
cxx=${CLANGXX:-clang++}
mkdir -p "$core"
exec 9>"$core/.lock"
flock 9

# The watcher clients are left out (core_fuzz_stubs.cpp stands in for
# them): no decoder fuzzed here needs them, and they capture structured
# bindings in lambdas, which clang 14 cannot compile.  The start-up list
# (init_modules.cpp) would pull them in; the fuzzers start the modules they
# use themselves.
mapfile -t sources < <(ls "$src"/src/{zbase,lwt,system,support,fs,remote,update}/*.cpp |
                       grep -v -e '/fs/fswatch\.cpp$' -e '/update/fswatchold\.cpp$' -e '_win\.cpp$')

{
  echo "cxx = $cxx"
  # -fsanitize=function breaks clang 14's code for coroutines ("Cannot
  # represent a difference across sections").
  echo "flags = -std=c++20 -g -O1 -w -I$src/src -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function -fno-sanitize-recover=undefined"
  echo "rule cc"
  echo "  command = \$cxx \$flags -MD -MF \$out.d -c \$in -o \$out"
  echo "  depfile = \$out.d"
  echo "  deps = gcc"
  echo "rule ar"
  echo "  command = rm -f \$out && ar rcs \$out \$in"
  objs=()
  for s in "${sources[@]}"; do
    rel=${s#"$src"/src/}
    o="obj/${rel%.cpp}.o"
    objs+=("$o")
    echo "build $o: cc $s"
  done
  echo "build libzintra_fuzzcore.a: ar ${objs[*]}"
} > "$core/build.ninja.new"
mv "$core/build.ninja.new" "$core/build.ninja"
ninja -C "$core" -j "${FUZZ_JOBS:-4}" libzintra_fuzzcore.a >/dev/null
