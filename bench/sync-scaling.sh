#!/usr/bin/env bash
# How zintra-text's cost grows with the number of files, beside rsync -a, on
# trees of one shape: 100 files a directory, 100 directories a group, 30 %
# of the files empty and the rest 1..1023 bytes.  For each size it prints the
# first sync into an empty replica and a re-run with nothing to do: time per
# file and peak resident memory per file (from /usr/bin/time -v), with the
# machine's load beside each line.  Flat columns mean linear cost; the
# closing lines give, for each case, the time and memory per file at the
# largest size over those at the smallest.
#
# Usage: bench/sync-scaling.sh [SIZES]     (default: 25000 100000 400000)
# Env: ZINTRA_TEXT (default build/src/programs/zintra-text), BENCH_DIR (default
# a fresh directory under TMPDIR; removed at the end unless given), ROUNDS
# (default 1: the re-run is timed ROUNDS times and the median kept).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
prog=${ZINTRA_TEXT:-$here/build/src/programs/zintra-text}
sizes=${*:-25000 100000 400000}
rounds=${ROUNDS:-1}
[ -x "$prog" ] || { echo "no program at $prog (build the optimised tree first)" >&2; exit 1; }
command -v rsync >/dev/null || { echo "rsync is needed" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "/usr/bin/time is needed (GNU time)" >&2; exit 1; }

if [ -n "${BENCH_DIR:-}" ]; then
  work=$BENCH_DIR; keep=1
else
  work=$(mktemp -d "${TMPDIR:-/tmp}/zintra-scaling.XXXXXX"); keep=0
fi
mkdir -p "$work/home"
[ $keep = 1 ] || trap 'rm -rf "$work"' EXIT
echo "work directory: $work"

load() { cut -d' ' -f1 /proc/loadavg; }

# make_tree DIR N: the tree of N files, the same for the same N.
make_tree() {
  python3 - "$1" "$2" <<'PY'
import os, random, sys
root, n = sys.argv[1], int(sys.argv[2])
rng = random.Random(20251227)
t0 = 1_700_000_000 * 10**9
for i in range(0, n, 100):
    d = os.path.join(root, f"g{i // 10000:03d}", f"h{(i // 100) % 100:02d}")
    os.makedirs(d, exist_ok=True)
    for j in range(min(100, n - i)):
        size = 0 if rng.random() < 0.3 else rng.randint(1, 1023)
        p = os.path.join(d, f"f{j:03d}")
        with open(p, "wb") as f:
            f.write(rng.randbytes(size))
        mt = t0 + rng.randrange(365 * 86400 * 10**9)
        os.utime(p, ns=(mt, mt))
PY
}

# measure CMD...: runs it under /usr/bin/time -v; sets secs and kb (peak
# resident set); a failed run is reported and leaves secs empty.
measure() {
  local rc=0
  /usr/bin/time -v -o "$work/time.out" "$@" >"$work/last.out" 2>&1 || rc=$?
  secs=$(awk -F': ' '/Elapsed \(wall clock\)/ { n = split($2, p, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + p[i]; print s }' "$work/time.out")
  kb=$(awk -F': ' '/Maximum resident set size/ { print $2 }' "$work/time.out")
  if [ $rc -ne 0 ]; then
    echo "  FAILED (status $rc): $*" >&2
    tail -5 "$work/last.out" >&2
    secs=
  fi
}

# zintra-text between two local directories with state of its own.
zsync() {
  HOME=$work/home ZINTRA=$work/state measure "$prog" "$1" "$2" -batch -terse -log=false
}

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR) print v[int((NR + 1) / 2)] }'; }

# Every row's figures, for the closing lines on how they grow.
rows=$work/rows
: >"$rows"

row() {  # LABEL N SECS KB
  if [ -z "$3" ]; then
    printf '%-28s %8d files  FAILED\n' "$1" "$2"
    return
  fi
  printf '%s\t%s\t%s\t%s\n' "$1" "$2" "$3" "$4" >>"$rows"
  awk -v l="$1" -v n="$2" -v s="$3" -v kb="$4" -v ld="$(load)" 'BEGIN {
    printf "%-28s %8d files %8.2f s %8.2f us/file %8.1f MB %6.3f KB/file  load %s\n",
      l, n, s, s * 1e6 / n, kb / 1024, kb / n, ld }'
}

printf '%-28s %14s %10s %16s %11s %14s\n' "case" "size" "time" "per file" "peak RSS" "per file"
for n in $sizes; do
  rm -rf "$work/src" "$work/z" "$work/r" "$work/state"
  mkdir -p "$work/state"
  make_tree "$work/src" "$n"
  sync

  zsync "$work/src" "$work/z"
  row "zintra first sync" "$n" "$secs" "$kb"
  measure rsync -a "$work/src/" "$work/r/"
  row "rsync -a first sync" "$n" "$secs" "$kb"

  zs=(); rs=(); zk=0; rk=0
  for _ in $(seq "$rounds"); do
    zsync "$work/src" "$work/z"
    [ -n "$secs" ] && zs+=("$secs") && zk=$kb
    measure rsync -a "$work/src/" "$work/r/"
    [ -n "$secs" ] && rs+=("$secs") && rk=$kb
  done
  row "zintra no-change re-run" "$n" "$(printf '%s\n' "${zs[@]}" | median)" "$zk"
  row "rsync -a no-change re-run" "$n" "$(printf '%s\n' "${rs[@]}" | median)" "$rk"
  rm -rf "$work/z" "$work/r"
done

# Flat means linear: each case's time and peak memory per file at the
# largest size over the same at the smallest (1.00: exactly linear).
echo
echo "growth per file, largest size / smallest size (1.00 = linear):"
awk -F'\t' '{
  if (!($1 in first)) { first[$1] = $2; ft[$1] = $3 / $2; fk[$1] = $4 / $2; order[++n] = $1 }
  last[$1] = $2; lt[$1] = $3 / $2; lk[$1] = $4 / $2
} END {
  for (i = 1; i <= n; i++) {
    c = order[i]
    if (last[c] == first[c]) continue
    # A time below the 10 ms clock gives no ratio.
    t = ft[c] > 0 ? sprintf("%5.2f", lt[c] / ft[c]) : "    -"
    printf "%-28s %8d -> %8d files  time %s  memory %5.2f\n", c, first[c], last[c], t, lk[c] / fk[c]
  }
}' "$rows"
