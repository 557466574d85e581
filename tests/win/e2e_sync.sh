#!/usr/bin/env bash
# End to end under wine: zintra-text.exe synchronizes two local replicas
# (non-ASCII names, a read-only file, a path past MAX_PATH), a second run
# finds nothing to do, the archives carry 6-digit names in the state
# directory under USERPROFILE; then the Linux zintra-text, when given,
# synchronizes the same replicas and finds nothing to change.  Watch mode
# says that no watcher program was found.
#   e2e_sync.sh WINE_STATE ZINTRA_TEXT_EXE [LINUX_ZINTRA_TEXT]
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
state=$1 exe=$(cd "$(dirname "$2")" && pwd)/$(basename "$2") linux=${3:-}
[ -f "$state" ] || { echo "wine is not installed: skipped"; exit 77; }

work=$(mktemp -d "${TMPDIR:-/tmp}/zintra-win-e2e.XXXXXX")
trap 'chmod -R u+w "$work" 2>/dev/null; rm -rf "$work"' EXIT
fail() { echo "FAILED: $*"; exit 1; }
winpath() { echo "Z:${1//\//\\}"; }

a=$work/a b=$work/b home=$work/home
mkdir -p "$a/dir" "$b" "$home"
printf 'plain\n' > "$a/plain.txt"
printf 'accents\n' > "$a/dir/caf$(printf '\303\251') $(printf '\346\227\245\346\234\254').txt"
printf 'keep me\n' > "$a/ro.txt"
chmod 444 "$a/ro.txt"
long=$a
while [ ${#long} -lt 320 ]; do long=$long/$(printf 'l%.0s' {1..50}); done
mkdir -p "$long"
printf 'deep\n' > "$long/deep.txt"

# Wine sets USERPROFILE itself at a program's start: the command
# interpreter sets ours for the run.
run() {
  bash "$here/wine.sh" run "$state" cmd /c \
    "set USERPROFILE=$(winpath "$home")&& $(winpath "$exe") -batch $(winpath "$a") $(winpath "$b")" 2>&1
}

out=$(run) || fail "first run: $out"
echo "$out" | tail -3
cmp -s "$a/plain.txt" "$b/plain.txt" || fail "plain.txt not copied"
[ -f "$b/dir/caf$(printf '\303\251') $(printf '\346\227\245\346\234\254').txt" ] || fail "the non-ASCII name did not arrive: $(ls "$b/dir")"
cmp -s "$long/deep.txt" "${long/$a/$b}/deep.txt" || fail "the long path was not copied"
case $(stat -c %A "$b/ro.txt") in *w*) fail "ro.txt arrived writable: $(stat -c %A "$b/ro.txt")" ;; esac
cmp -s "$a/ro.txt" "$b/ro.txt" || fail "ro.txt not copied"

out=$(run) || fail "second run: $out"
echo "$out" | grep -q "Nothing to do" || fail "the second run found something to do: $out"

archives=$(ls "$home/.zintra" | grep -E '^ar' || true)
[ -n "$archives" ] || fail "no archive under USERPROFILE: $(ls -a "$home")"
for f in $archives; do
  [[ $f =~ ^ar[0-9a-f]{6}$ ]] || fail "archive name $f has no 6-digit hash"
done
echo "archives under USERPROFILE: $archives"

# A link back to an ancestor (wine shows a Unix link as its directory):
# reported as a link, not descended until the path limit.
c=$work/c d=$work/d
mkdir -p "$c/sub" "$d"
printf 'x\n' > "$c/sub/f"
ln -s .. "$c/sub/up"
out=$(bash "$here/wine.sh" run "$state" cmd /c \
  "set USERPROFILE=$(winpath "$home")&& $(winpath "$exe") -batch $(winpath "$c") $(winpath "$d")" 2>&1)
echo "$out" | grep -q "sub/up is a symbolic link" || fail "the link loop was not reported: $(echo "$out" | tail -5)"
[ -e "$d/sub/up" ] && fail "the link loop was descended: $(find "$d" | head -5)"
cmp -s "$c/sub/f" "$d/sub/f" || fail "the rest beside the link loop was not synchronized"

# No file watcher program comes with the Windows build: watch mode says so.
out=$(bash "$here/wine.sh" run "$state" cmd /c \
  "set USERPROFILE=$(winpath "$home")&& $(winpath "$exe") -batch -repeat watch $(winpath "$a") $(winpath "$b")" 2>&1)
echo "$out" | grep -q "No file monitoring helper program found" ||
  fail "watch mode did not say that no watcher was found: $(echo "$out" | tail -3)"

if [ -n "$linux" ] && [ -x "$linux" ]; then
  before=$(cd "$work" && find a b -printf '%p %m %s %T@\n' | sort)
  out=$(HOME=$work/linux-home ZINTRA=$work/linux-state "$linux" -batch "$a" "$b" 2>&1) || fail "Linux run: $out"
  echo "$out" | tail -2
  echo "$out" | grep -q '\[BGN\]' && fail "the Linux run propagated changes: $out"
  after=$(cd "$work" && find a b -printf '%p %m %s %T@\n' | sort)
  [ "$before" = "$after" ] || fail "the Linux run changed the replicas: $(diff <(echo "$before") <(echo "$after"))"
else
  echo "no Linux zintra-text given: its half is skipped"
fi
echo "passed"
