#!/usr/bin/env bash
# zintra-text against rsync -a on the same corpora, in the same run; prints
# the ratio zintra / reference for each case (below 1.0: zintra is faster).
#
#   a  first sync of `small` into an empty replica            (vs rsync -a)
#   b  a re-run with nothing to do, on `small` and on `many`  (vs rsync -a, and find over both trees)
#   c  1 KiB appended to 10 files of `small`                   (vs rsync -a)
#   d  one 1 GiB file with 1 MiB changed in the middle, through ssh to
#      127.0.0.1: time and bytes sent                          (vs rsync -a --stats over the same ssh)
#
# Usage: bench/sync-vs-rsync.sh [cases]    (cases: any of a b c d; default all)
# Env: ZINTRA_TEXT (default build/src/programs/zintra-text), BENCH_DIR (default
# a fresh directory under TMPDIR), CORPUS (the corpus generator).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
prog=${ZINTRA_TEXT:-$here/build/src/programs/zintra-text}
corpus=${CORPUS:-$here/../shared/bench/make-corpus.sh}
[ -f "$corpus" ] || corpus=/work/shared/bench/make-corpus.sh
cases=${*:-a b c d}
[ -x "$prog" ] || { echo "no program at $prog (make build)" >&2; exit 1; }
command -v rsync >/dev/null || { echo "rsync is needed" >&2; exit 1; }

work=${BENCH_DIR:-$(mktemp -d "${TMPDIR:-/tmp}/zintra-bench.XXXXXX")}
mkdir -p "$work"
echo "work directory: $work"

now() { date +%s.%N; }
elapsed() { awk -v a="$(now)" -v b="$1" 'BEGIN { printf "%.3f", a - b }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }

# zintra-text between two local directories with its own state.
# zsync NAME ROOT1 ROOT2 [options]: NAME's archives are its own.
zsync() {
  local rc=0 name=$1
  shift
  mkdir -p "$work/state-$name"
  HOME=$work/home ZINTRA=$work/state-$name "$prog" "$@" -batch -terse -log=false >"$work/last.out" 2>&1 || rc=$?
  [ $rc -le 1 ] || { echo "zintra-text ended with status $rc:" >&2; tail -5 "$work/last.out" >&2; }
}
# A replica made afresh needs archives made afresh.
fresh() { rm -rf "$work/z-$1" "$work/state-$1"; }
corpus_of() {
  [ -d "$work/$1" ] || bash "$corpus" "$work/$1" "$1" >/dev/null
}
report() { printf '%-40s zintra %8.3fs  %-12s %8.3fs  ratio %s\n' "$1" "$2" "$3" "$4" "$(ratio "$2" "$4")"; }

mkdir -p "$work/home"

if [[ $cases == *a* || $cases == *b* || $cases == *c* ]]; then
  corpus_of small
  fresh small; rm -rf "$work/r-small"
  t=$(now); zsync small "$work/small" "$work/z-small"; tz=$(elapsed "$t")
  t=$(now); rsync -a "$work/small/" "$work/r-small/"; tr=$(elapsed "$t")
  [[ $cases == *a* ]] && report "(a) first sync of small" "$tz" "rsync -a" "$tr"
fi

if [[ $cases == *b* ]]; then
  t=$(now); zsync small "$work/small" "$work/z-small"; tz=$(elapsed "$t")
  t=$(now); rsync -a "$work/small/" "$work/r-small/"; tr=$(elapsed "$t")
  t=$(now); find "$work/small" "$work/z-small" -printf '%s %T@\n' >/dev/null; tf=$(elapsed "$t")
  report "(b) no-change re-run of small" "$tz" "rsync -a" "$tr"
  report "(b) no-change re-run of small" "$tz" "find" "$tf"
  corpus_of many
  fresh many; rm -rf "$work/r-many"
  zsync many "$work/many" "$work/z-many"
  rsync -a "$work/many/" "$work/r-many/"
  t=$(now); zsync many "$work/many" "$work/z-many"; tz=$(elapsed "$t")
  t=$(now); rsync -a "$work/many/" "$work/r-many/"; tr=$(elapsed "$t")
  t=$(now); find "$work/many" "$work/z-many" -printf '%s %T@\n' >/dev/null; tf=$(elapsed "$t")
  report "(b) no-change re-run of many" "$tz" "rsync -a" "$tr"
  report "(b) no-change re-run of many" "$tz" "find" "$tf"
fi

if [[ $cases == *c* ]]; then
  files=$(cd "$work/small" && find . -type f | sort | awk 'NR <= 10')
  for f in $files; do head -c 1024 /dev/urandom >>"$work/small/$f"; done
  # A file changed within the current second makes zintra wait a second
  # before trusting its stamp; the changes here are older than that.
  sleep 1.1
  t=$(now); zsync small "$work/small" "$work/z-small"; tz=$(elapsed "$t")
  t=$(now); rsync -a "$work/small/" "$work/r-small/"; tr=$(elapsed "$t")
  report "(c) 1 KiB appended to 10 files" "$tz" "rsync -a" "$tr"
fi

if [[ $cases == *d* ]]; then
  command -v sshd >/dev/null || [ -x /usr/sbin/sshd ] || { echo "(d) skipped: no sshd" >&2; exit 0; }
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
  trap 'kill $sshd_pid 2>/dev/null || true' EXIT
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
  mkdir -p "$work/serverhome" "$work/serverstate"
  corpus_of big
  fresh big; rm -rf "$work/r-big" "$work/serverstate"; mkdir -p "$work/serverstate"
  zremote() {
    zsync big "$work/big" "ssh://127.0.0.1/$work/z-big" -sshcmd "$s/countssh" -sshargs "$sshopts" -servercmd "$s/server"
  }
  zremote
  rsync -a -e "ssh $sshopts" "$work/big/" "127.0.0.1:$work/r-big/"
  python3 - "$work/big/big.bin" <<'PY'
import os, sys
with open(sys.argv[1], "r+b") as f:
    f.seek(os.path.getsize(sys.argv[1]) // 2)
    f.write(os.urandom(1 << 20))
PY
  sleep 1.1
  t=$(now); zremote; tz=$(elapsed "$t"); bz=$(cat "$s/sent")
  t=$(now)
  br=$(rsync -a --stats -e "ssh $sshopts" "$work/big/" "127.0.0.1:$work/r-big/" | awk '/^Total bytes sent:/ {gsub(",","",$4); print $4}')
  tr=$(elapsed "$t")
  cmp "$work/big/big.bin" "$work/z-big/big.bin" || echo "(d) zintra's copy differs!" >&2
  report "(d) 1 GiB, 1 MiB changed, over ssh" "$tz" "rsync -a" "$tr"
  printf '%-40s zintra %10d B  rsync %10d B  ratio %s\n' "(d) bytes sent" "$bz" "$br" "$(ratio "$bz" "$br")"
fi
