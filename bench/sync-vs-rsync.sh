#!/usr/bin/env bash
# zintra-text against rsync on the same corpora, in the same run, in
# alternating rounds; prints the median and the minimum of each tool, its
# peak resident memory, the machine's load beside each case, and closes
# with a table of ratios zintra / reference (below 1.0: zintra is faster).
#
#   a       first sync of `small` into an empty replica        (vs rsync -a and cp -a)
#   ae      the same into an existing empty directory: each top-level
#           entry is an item of its own, written under the replica's
#           root (every write is walked to from it)          (vs rsync -a and cp -a)
#   b       a re-run with nothing to do, on `small` and `many`  (vs rsync -a; find over both trees)
#   c       1 KiB appended to 10 files of `small`                (vs rsync -a)
#   dssh    one 1 GiB file with 1 MiB changed in the middle, through ssh
#           to 127.0.0.1                                         (vs rsync -a over the same ssh)
#   dlocal  the same between two local directories              (vs rsync -a and rsync -a --no-whole-file)
#   mem     peak resident memory of the first sync of `many`     (vs rsync -a)
#   (d is dssh and dlocal)
#
# Every round runs each tool once, in an order that turns from round to
# round; a run whose exit status is not 0 (or whose copy differs) is
# reported and left out of the figures.  Timings are wall-clock seconds;
# memory is the peak resident set of the process started (for ssh, the
# client side), from /usr/bin/time -v.
#
# Usage: bench/sync-vs-rsync.sh [cases]    (default: a ae b c d mem)
# Env: ZINTRA_TEXT (default build/src/programs/zintra-text); ROUNDS (5, at
# least 5); BENCH_DIR (default a fresh directory under TMPDIR, removed at the
# end unless BENCH_KEEP=1); CORPUS_DIR (where ready-made corpora small, many
# and big are taken from when there, default /work/corpus); CORPUS (the
# corpus generator).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
prog=${ZINTRA_TEXT:-$here/build/src/programs/zintra-text}
corpus=${CORPUS:-$here/../shared/bench/make-corpus.sh}
[ -f "$corpus" ] || corpus=/work/shared/bench/make-corpus.sh
corpora=${CORPUS_DIR:-/work/corpus}
rounds=${ROUNDS:-5}
[ "$rounds" -ge 5 ] || { echo "ROUNDS must be at least 5" >&2; exit 2; }
cases=" ${*:-a ae b c d mem} "
cases=${cases// d / dssh dlocal }
[ -x "$prog" ] || { echo "no program at $prog (make build)" >&2; exit 1; }
command -v rsync >/dev/null || { echo "rsync is needed" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "/usr/bin/time is needed (the time package)" >&2; exit 1; }
want() { [[ $cases == *" $1 "* ]]; }

work=${BENCH_DIR:-$(mktemp -d "${TMPDIR:-/tmp}/zintra-bench.XXXXXX")}
mkdir -p "$work/home" "$work/samples"
echo "work directory: $work; $rounds rounds; $(nproc) cores"
sshd_pid=
cleanup() {
  [ -z "$sshd_pid" ] || kill "$sshd_pid" 2>/dev/null || true
  [ "${BENCH_KEEP:-0}" = 1 ] || [ -n "${BENCH_DIR:-}" ] || rm -rf "$work"
}
trap cleanup EXIT

now() { date +%s.%N; }
loadavg() { cut -d' ' -f1-3 /proc/loadavg; }

# ---------------------------------------------------------------- running and recording

# run CASE TOOL ROUND cmd...: one timed run; its time and peak memory are
# recorded only when it ends with status 0.
run() {
  local c=$1 tool=$2 r=$3 rc=0 t0 t1
  shift 3
  t0=$(now)
  /usr/bin/time -v -o "$work/time.out" "$@" >"$work/last.out" 2>&1 || rc=$?
  t1=$(now)
  if [ $rc -ne 0 ]; then
    echo "  round $r: $tool failed with status $rc (not timed):" >&2
    tail -4 "$work/last.out" | sed 's/^/    /' >&2
    echo "$r $rc" >>"$work/samples/$c.$tool.failed"
    return 0
  fi
  local rss
  rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time.out")
  awk -v a="$t1" -v b="$t0" -v m="$rss" 'BEGIN { printf "%.3f %d\n", a - b, m }' >>"$work/samples/$c.$tool"
}
# A run recorded above whose result turned out wrong is taken back.
reject() {
  local c=$1 tool=$2 r=$3 why=$4 f=$work/samples/$1.$2
  echo "  round $r: $tool $why (not timed)" >&2
  [ -s "$f" ] && sed -i '$d' "$f"
  echo "$r $why" >>"$work/samples/$c.$tool.failed"
}

# stats CASE TOOL -> "median min rss-median count" (n/a when no sample).
median() { sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
stats() {
  local f=$work/samples/$1.$2
  [ -s "$f" ] || { echo "n/a n/a n/a 0"; return; }
  printf '%.3f %.3f %d %d\n' "$(cut -d' ' -f1 "$f" | median)" "$(cut -d' ' -f1 "$f" | sort -n | head -1)" \
    "$(cut -d' ' -f2 "$f" | median)" "$(wc -l <"$f")"
}
failures() { local f=$work/samples/$1.$2.failed; [ -s "$f" ] && wc -l <"$f" || echo 0; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a != "n/a" && b != "n/a" && b > 0) printf "%.2f", a / b; else print "n/a" }'; }
mib() { awk -v k="$1" 'BEGIN { if (k == "n/a") print "n/a"; else printf "%.1f MB", k * 1024 / 1e6 }'; }

# The rows of the closing table: case, label, zintra's tool, reference tools, goal.
rows=()
# show CASE LABEL GOAL ZTOOL REF...: the case's lines, and its row.
show() {
  local c=$1 label=$2 goal=$3 z=$4 load
  shift 4
  load=$(cat "$work/samples/$c.load" 2>/dev/null || echo "?")
  echo "$label   (load before/after: $load)"
  for tool in "$z" "$@"; do
    read -r med min rss n <<<"$(stats "$c" "$tool")"
    printf '  %-26s median %8ss  min %8ss  peak %10s  (%d timed, %d failed)\n' "$tool" "$med" "$min" "$(mib "$rss")" \
      "$n" "$(failures "$c" "$tool")"
  done
  for ref in "$@"; do rows+=("$c|$label|$goal|$z|$ref"); done
}

# Rounds of one case: each tool once a round, the order turning.  The
# function named by $prepare runs before each round (for changes to make).
rounds_of() {
  local c=$1 prepare=$2
  shift 2
  local tools=("$@") n=${#tools[@]}
  echo "$(loadavg)" >"$work/samples/$c.load.before"
  for r in $(seq 1 "$rounds"); do
    $prepare "$r"
    for k in $(seq 0 $((n - 1))); do
      local tool=${tools[$(((k + r) % n))]}
      "do_$c" "$tool" "$r"
    done
  done
  echo "$(cat "$work/samples/$c.load.before") / $(loadavg)" >"$work/samples/$c.load"
}
noprep() { :; }

# One round of a first sync into empty replicas: first_sync CASE NAME SOURCE
# TOOL ROUND [existing]; zintra syncs into $work/NAME-z with state NAME,
# rsync -a into $work/NAME-r; with existing each target is an empty
# directory made before the round.
first_sync() {
  local c=$1 name=$2 src=$3 tool=$4 r=$5 existing=${6:-}
  local mk=:
  [ -z "$existing" ] || mk="mkdir -p"
  case $tool in
    zintra)
      rm -rf "$work/$name-z" "$work/state-$name"; $mk "$work/$name-z"
      zrun "$c" zintra "$r" "$name" "$src" "$work/$name-z" ;;
    rsync-a) rm -rf "$work/$name-r"; $mk "$work/$name-r"; run "$c" rsync-a "$r" rsync -a "$src/" "$work/$name-r/" ;;
    cp-a)
      rm -rf "$work/$name-c"
      if [ -n "$existing" ]; then
        mkdir -p "$work/$name-c"; run "$c" cp-a "$r" cp -a "$src/." "$work/$name-c"
      else
        run "$c" cp-a "$r" cp -a "$src" "$work/$name-c"
      fi ;;
  esac
}

# zintra-text between two local roots with its own state: zrun CASE TOOL
# ROUND NAME ROOT1 ROOT2 [options]
zrun() {
  local c=$1 tool=$2 r=$3 name=$4
  shift 4
  mkdir -p "$work/state-$name"
  run "$c" "$tool" "$r" env HOME="$work/home" ZINTRA="$work/state-$name" "$prog" "$@" -batch -terse -log=false
}
zquiet() {
  local name=$1
  shift
  mkdir -p "$work/state-$name"
  HOME=$work/home ZINTRA=$work/state-$name "$prog" "$@" -batch -terse -log=false >"$work/last.out" 2>&1 ||
    { echo "setting up $name failed:" >&2; tail -5 "$work/last.out" >&2; exit 1; }
}

# A corpus from CORPUS_DIR when it is there, else made in the work directory.
corpus_of() {
  if [ -d "$corpora/$1" ]; then
    echo "$corpora/$1"
    return
  fi
  [ -d "$work/corpus-$1" ] || bash "$corpus" "$work/corpus-$1" "$1" >/dev/null
  echo "$work/corpus-$1"
}


# ---------------------------------------------------------------- d: 1 GiB, 1 MiB changed in the middle

change_middle() {
  python3 - "$1" "$2" <<'PY'
import os, random, sys
path, r = sys.argv[1], int(sys.argv[2])
with open(path, "r+b") as f:
    f.seek(os.path.getsize(path) // 2)
    f.write(random.Random(r).randbytes(1 << 20))
PY
}

if want dssh || want dlocal; then
  echo "(d) copying the 1 GiB source"
  rm -rf "$work/d-src"
  mkdir -p "$work/d-src"
  cp "$(corpus_of big)/big.bin" "$work/d-src/big.bin"
  prep_d() {
    change_middle "$work/d-src/big.bin" "$1"
    sleep 1.1
  }
  # A copy that differs from the source is a failed round.
  check_d() {
    cmp -s "$work/d-src/big.bin" "$2/big.bin" || reject "$3" "$1" "$4" "left a copy that differs"
  }
fi

if want dssh; then
  command -v sshd >/dev/null || [ -x /usr/sbin/sshd ] || { echo "(dssh) needs sshd" >&2; exit 1; }
  # A throw-away sshd on 127.0.0.1 with keys of its own.
  s=$work/sshd
  rm -rf "$s"; mkdir -p "$s"; chmod 700 "$s"
  ssh-keygen -q -t ed25519 -N '' -f "$s/host" >/dev/null
  ssh-keygen -q -t ed25519 -N '' -f "$s/user" >/dev/null
  cp "$s/user.pub" "$s/authorized_keys"; chmod 600 "$s/authorized_keys"
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  cat >"$s/sshd_config" <<EOF
ListenAddress 127.0.0.1
Port $port
HostKey $s/host
AuthorizedKeysFile $s/authorized_keys
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
PidFile $s/pid
EOF
  /usr/sbin/sshd -f "$s/sshd_config" -D -e 2>"$s/log" &
  sshd_pid=$!
  for _ in $(seq 50); do (echo >/dev/tcp/127.0.0.1/$port) 2>/dev/null && break; sleep 0.1; done
  sshopts="-i $s/user -p $port -o StrictHostKeyChecking=no -o UserKnownHostsFile=$s/known -o BatchMode=yes"
  # Counts what the client sends to the server.
  cat >"$s/countssh" <<EOF
#!/usr/bin/env bash
tee >(wc -c >"$s/sent") | ssh "\$@"
EOF
  chmod +x "$s/countssh"
  cat >"$s/server" <<EOF
#!/bin/sh
HOME=$work/serverhome ZINTRA=$work/serverstate exec "$prog" "\$@"
EOF
  chmod +x "$s/server"
  rm -rf "$work/serverhome" "$work/serverstate" "$work/ds-z" "$work/ds-r" "$work/state-ds"
  mkdir -p "$work/serverhome" "$work/serverstate"
  zremote=(-sshcmd "$s/countssh" -sshargs "$sshopts" -servercmd "$s/server")
  echo "(dssh) first copies"
  zquiet ds "$work/d-src" "ssh://127.0.0.1/$work/ds-z" "${zremote[@]}"
  rsync -a -e "ssh $sshopts" "$work/d-src/" "127.0.0.1:$work/ds-r/"
  do_dssh() {
    case $1 in
      zintra)
        zrun dssh zintra "$2" ds "$work/d-src" "ssh://127.0.0.1/$work/ds-z" "${zremote[@]}"
        check_d zintra "$work/ds-z" dssh "$2"
        cp "$s/sent" "$work/samples/dssh.zintra.sent" ;;
      rsync-a)
        run dssh rsync-a "$2" rsync -a --stats -e "ssh $sshopts" "$work/d-src/" "127.0.0.1:$work/ds-r/"
        awk '/^Total bytes sent:/ {gsub(",","",$4); print $4}' "$work/last.out" >"$work/samples/dssh.rsync-a.sent"
        check_d rsync-a "$work/ds-r" dssh "$2" ;;
    esac
  }
  echo "(dssh) 1 GiB, 1 MiB changed in the middle, through ssh"
  rounds_of dssh prep_d zintra rsync-a
  kill "$sshd_pid" 2>/dev/null || true
  sshd_pid=
  rm -rf "$work/ds-z" "$work/ds-r" "$work/serverstate"
fi

if want dlocal; then
  rm -rf "$work/dl-z" "$work/dl-r" "$work/dl-n" "$work/state-dl"
  echo "(dlocal) first copies"
  zquiet dl "$work/d-src" "$work/dl-z"
  rsync -a "$work/d-src/" "$work/dl-r/"
  rsync -a "$work/d-src/" "$work/dl-n/"
  do_dlocal() {
    case $1 in
      zintra) zrun dlocal zintra "$2" dl "$work/d-src" "$work/dl-z"; check_d zintra "$work/dl-z" dlocal "$2" ;;
      rsync-a) run dlocal rsync-a "$2" rsync -a "$work/d-src/" "$work/dl-r/"; check_d rsync-a "$work/dl-r" dlocal "$2" ;;
      rsync-nwf)
        run dlocal rsync-nwf "$2" rsync -a --no-whole-file "$work/d-src/" "$work/dl-n/"
        check_d rsync-nwf "$work/dl-n" dlocal "$2" ;;
    esac
  }
  echo "(dlocal) 1 GiB, 1 MiB changed in the middle, between local directories"
  rounds_of dlocal prep_d zintra rsync-a rsync-nwf
  rm -rf "$work/dl-z" "$work/dl-r" "$work/dl-n"
fi
rm -rf "$work/d-src"

# ---------------------------------------------------------------- a: first sync of small

if want a; then
  small=$(corpus_of small)
  do_a() { first_sync a a "$small" "$@"; }
  echo "(a) first sync of small"
  rounds_of a noprep zintra rsync-a cp-a
  rm -rf "$work/a-z" "$work/a-r" "$work/a-c" "$work/state-a"
fi

if want ae; then
  small=$(corpus_of small)
  do_ae() { first_sync ae ae "$small" "$@" existing; }
  echo "(ae) first sync of small into an existing empty directory"
  rounds_of ae noprep zintra rsync-a cp-a
  rm -rf "$work/ae-z" "$work/ae-r" "$work/ae-c" "$work/state-ae"
fi

# ---------------------------------------------------------------- b: re-runs with nothing to do

if want b; then
  for tree in small many; do
    src=$(corpus_of $tree)
    rm -rf "$work/b-z-$tree" "$work/b-r-$tree" "$work/state-b$tree"
    zquiet "b$tree" "$src" "$work/b-z-$tree"
    rsync -a "$src/" "$work/b-r-$tree/"
    eval "do_b$tree() {
      case \$1 in
        zintra) zrun b$tree zintra \$2 b$tree '$src' '$work/b-z-$tree' ;;
        rsync-a) run b$tree rsync-a \$2 rsync -a '$src/' '$work/b-r-$tree/' ;;
        find) run b$tree find \$2 find '$src' '$work/b-z-$tree' -printf '%s %T@\n' ;;
      esac
    }"
    echo "(b) no-change re-run of $tree"
    rounds_of "b$tree" noprep zintra rsync-a find
    rm -rf "$work/b-z-$tree" "$work/b-r-$tree" "$work/state-b$tree"
  done
fi

# ---------------------------------------------------------------- mem: peak memory, first sync of many

if want mem; then
  many=$(corpus_of many)
  do_mem() { first_sync mem m "$many" "$@"; }
  echo "(mem) first sync of many"
  rounds_of mem noprep zintra rsync-a
  rm -rf "$work/m-z" "$work/m-r" "$work/state-m"
fi

# ---------------------------------------------------------------- c: appends to 10 files of small

if want c; then
  echo "(c) 1 KiB appended to 10 files of small: copying the source"
  rm -rf "$work/c-src" "$work/c-z" "$work/c-r" "$work/state-c"
  cp -a "$(corpus_of small)" "$work/c-src"
  zquiet c "$work/c-src" "$work/c-z"
  rsync -a "$work/c-src/" "$work/c-r/"
  mapfile -t cfiles < <(cd "$work/c-src" && find . -type f | sort | head -10)
  prep_c() {
    for f in "${cfiles[@]}"; do head -c 1024 /dev/urandom >>"$work/c-src/$f"; done
    # A file changed within the current second makes zintra wait a second
    # before trusting its stamp; the changes here are older than that.
    sleep 1.1
  }
  do_c() {
    case $1 in
      zintra) zrun c zintra "$2" c "$work/c-src" "$work/c-z" ;;
      rsync-a) run c rsync-a "$2" rsync -a "$work/c-src/" "$work/c-r/" ;;
    esac
  }
  rounds_of c prep_c zintra rsync-a
  for f in "${cfiles[@]}"; do
    cmp -s "$work/c-src/$f" "$work/c-z/$f" || echo "(c) zintra's copy of $f differs!" >&2
  done
  rm -rf "$work/c-src" "$work/c-z" "$work/c-r" "$work/state-c"
fi


# ---------------------------------------------------------------- the figures

echo
echo "== per case (wall-clock seconds over the timed rounds; peak resident memory, median)"
want a && show a "(a) first sync of small" "<= 0.9" zintra rsync-a cp-a
want ae && show ae "(ae) first sync of small into an empty directory" "<= 0.9" zintra rsync-a cp-a
want b && show bsmall "(b) no-change re-run of small" "<= 0.9" zintra rsync-a find
want b && show bmany "(b) no-change re-run of many" "<= 0.9" zintra rsync-a find
want c && show c "(c) 1 KiB appended to 10 files of small" "<= 1.0" zintra rsync-a
want dssh && show dssh "(d) 1 GiB, 1 MiB changed, through ssh" "<= 1.2" zintra rsync-a
if want dssh && [ -s "$work/samples/dssh.zintra.sent" ]; then
  printf '  bytes sent by the client: zintra %s, rsync %s\n' "$(cat "$work/samples/dssh.zintra.sent")" \
    "$(cat "$work/samples/dssh.rsync-a.sent" 2>/dev/null || echo "?")"
fi
want dlocal && show dlocal "(d) the same between local directories" "<= 1.1" zintra rsync-a rsync-nwf
want mem && show mem "(mem) first sync of many" "<= 150 MB" zintra rsync-a

echo
echo "== ratios zintra / reference (medians; minimums in brackets)"
echo "| case | zintra | reference | ratio | goal | load |"
echo "|---|---|---|---|---|---|"
for row in "${rows[@]}"; do
  IFS='|' read -r c label goal z ref <<<"$row"
  read -r zmed zmin zrss _ <<<"$(stats "$c" "$z")"
  read -r rmed rmin rrss _ <<<"$(stats "$c" "$ref")"
  load=$(cat "$work/samples/$c.load" 2>/dev/null || echo "?")
  if [ "$c" = mem ]; then
    printf '| %s, peak memory | %s | %s %s | | %s | %s |\n' "$label" "$(mib "$zrss")" "$ref" "$(mib "$rrss")" "$goal" "$load"
  else
    printf '| %s | %s s (%s) | %s %s s (%s) | %s (%s) | %s | %s |\n' "$label" "$zmed" "$zmin" "$ref" "$rmed" "$rmin" \
      "$(ratio "$zmed" "$rmed")" "$(ratio "$zmin" "$rmin")" "$goal" "$load"
  fi
done
