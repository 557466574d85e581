#!/usr/bin/env bash
# End to end over -socket between the two builds, all on 127.0.0.1:
# zintra-text.exe under wine as the client of a Linux `zintra-text -socket`
# server, then the Linux client of `zintra-text.exe -socket` under wine.
# Each direction synchronizes changes made on both sides, skips a conflict
# in batch mode, and sends a 3 MiB file changed in the middle by the rsync
# method: the bytes the client's own debug output shows on the wire
# ("remote_emit+": every buffer written and read, escaped, so never
# shorter than the bytes) stay well under the file's size.
# The Windows server serves only processes of its own user, and wine can
# name the owner of a connection only when it is a wine process: the Linux
# client, refused when it connects directly, reaches it through a relay
# (tcp_relay.exe) running under wine as the same user.
#   e2e_socket.sh WINE_STATE ZINTRA_TEXT_EXE LINUX_ZINTRA_TEXT TCP_RELAY_EXE
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
state=$(cd "$(dirname "$1")" && pwd)/$(basename "$1") exe=$(cd "$(dirname "$2")" && pwd)/$(basename "$2") linux=${3:-} relay=${4:-}
[ -f "$state" ] || { echo "wine is not installed: skipped"; exit 77; }
[ -n "$linux" ] && [ -x "$linux" ] || { echo "no Linux zintra-text given: skipped"; exit 77; }

work=$(mktemp -d "${TMPDIR:-/tmp}/zintra-win-socket.XXXXXX")
server_pid= relay_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null
  [ -n "$relay_pid" ] && kill "$relay_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAILED: $*"
  [ -f "$work/server.log" ] && { echo "--- server:"; tail -20 "$work/server.log"; }
  exit 1
}
winpath() { echo "Z:${1//\//\\}"; }

# A port nothing listens on now; the server's bind says if one took it since.
free_port() {
  local p
  for _ in $(seq 50); do
    p=$((20000 + RANDOM % 40000))
    ss -ltn | awk '{print $4}' | grep -q ":$p\$" || { echo "$p"; return; }
  done
  return 1
}

wait_started() {
  for _ in $(seq 600); do
    grep -q "server started" "$work/server.log" 2>/dev/null && return 0
    kill -0 "$server_pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# 3 MiB of numbered lines, which rsync finds again block by block.
make_big() {
  local i
  for i in $(seq 0 3071); do printf '%01023d\n' "$i"; done > "$1"
}

# client run: the client's output (its debug included) in $work/client.log
run_windows_client() {  # local root, socket root, extra args...
  local a=$1 b=$2
  shift 2
  bash "$here/wine.sh" run "$state" cmd /c \
    "set USERPROFILE=$(winpath "$work/whome")&& $(winpath "$exe") -batch $(winpath "$a") $b $*" \
    > "$work/client.log" 2>&1
}
run_linux_client() {
  local a=$1 b=$2
  shift 2
  HOME=$work/lhome ZINTRA=$work/lstate "$linux" -batch "$a" "$b" "$@" > "$work/client.log" 2>&1
}

# The bytes of every buffer the client wrote and read, as its debug shows
# them (an escaped byte is longer than the byte).
wire_bytes() {
  grep -aoE '(dump|grab): .*' "$work/client.log" | awk '{ n += length($0) - 6 } END { print n + 0 }'
}

# One direction: replicas a (the client's) and b (the server's, under its
# directory srv), started through $1 (the client runner).
exercise() {
  local client=$1 root=$2 a=$work/a b=$work/srv/b
  rm -rf "$a" "$b"
  mkdir -p "$a" "$b"
  printf 'one\n' > "$a/f1"
  printf 'base\n' > "$a/conflict.txt"
  make_big "$a/big"
  printf 'from b\n' > "$b/g1"

  $client "$a" "$root" || fail "first run: $(tail -5 "$work/client.log")"
  cmp -s "$a/big" "$b/big" || fail "big not copied"
  cmp -s "$a/f1" "$b/f1" || fail "f1 not copied"
  cmp -s "$b/g1" "$a/g1" || fail "g1 not copied"

  # Changes on both sides, a conflict, the big file changed in the middle.
  printf 'one, changed\n' > "$a/f1"
  printf 'new on b\n' > "$b/g2"
  printf 'a side\n' > "$a/conflict.txt"
  printf 'b side\n' > "$b/conflict.txt"
  printf 'CHANGED IN THE MIDDLE' | dd of="$a/big" bs=1 seek=1572864 conv=notrunc status=none
  # Older than the first run's stamps would be no change for a fast check.
  touch -d '+2 seconds' "$a/big" "$a/f1" "$b/g2" "$a/conflict.txt" "$b/conflict.txt"

  $client "$a" "$root" -debug remote_emit+ -killserver
  local rc=$?
  [ $rc -le 1 ] || fail "second run (status $rc): $(grep -av 'dump: \|grab: ' "$work/client.log" | tail -8)"
  cmp -s "$a/f1" "$b/f1" || fail "the change of f1 did not arrive"
  cmp -s "$b/g2" "$a/g2" || fail "g2 did not arrive"
  cmp -s "$a/big" "$b/big" || fail "the big file's change did not arrive"
  [ "$(cat "$a/conflict.txt")" = "a side" ] && [ "$(cat "$b/conflict.txt")" = "b side" ] ||
    fail "the conflict was not left alone"
  grep -aq "conflict.txt" "$work/client.log" || fail "the conflict was not reported"
  local bytes size
  bytes=$(wire_bytes)
  size=$(stat -c %s "$a/big")
  echo "bytes on the wire for the second run: $bytes (the big file: $size)"
  [ "$bytes" -gt 0 ] || fail "no traffic in the debug output"
  [ "$bytes" -lt $((size / 8)) ] || fail "the big file went whole: $bytes bytes on the wire"
  # The server ends after this client (killserver).
  for _ in $(seq 300); do kill -0 "$server_pid" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$server_pid" 2>/dev/null && fail "the server did not end after its client"
  server_pid=
}

mkdir -p "$work/srv" "$work/whome" "$work/lhome" "$work/shome"

# ---- the Windows client of a Linux server
port=$(free_port) || fail "no free port"
(cd "$work/srv" && exec env HOME=$work/shome ZINTRA=$work/sstate ZINTRALOCALHOSTNAME=linuxserver \
  "$linux" -socket "$port") > "$work/server.log" 2>&1 &
server_pid=$!
wait_started || fail "the Linux server did not start"
exercise run_windows_client "socket://127.0.0.1:$port/b"
echo "the Windows client of the Linux server: passed"

# ---- the Linux client of a Windows server
port=$(free_port) || fail "no free port"
(cd "$work/srv" && exec bash "$here/wine.sh" run "$state" cmd /c \
  "set USERPROFILE=$(winpath "$work/shome")&& set ZINTRALOCALHOSTNAME=windowsserver&& $(winpath "$exe") -socket $port") \
  > "$work/server.log" 2>&1 &
server_pid=$!
wait_started || fail "the Windows server did not start"
mkdir -p "$work/a"
run_linux_client "$work/a" "socket://127.0.0.1:$port/b" && fail "a connection of unknown owner was served"
grep -q "Refused a connection whose owner cannot be found" "$work/server.log" ||
  fail "the refusal was not reported"
rport=$(free_port) || fail "no free port"
bash "$here/wine.sh" run "$state" "$(winpath "$relay")" "$rport" "$port" > "$work/relay.log" 2>&1 &
relay_pid=$!
for _ in $(seq 600); do grep -q "relay started" "$work/relay.log" && break; sleep 0.1; done
grep -q "relay started" "$work/relay.log" || fail "the relay did not start: $(cat "$work/relay.log")"
exercise run_linux_client "socket://127.0.0.1:$rport/b"
echo "the Linux client of the Windows server: passed"
echo "passed"
