#!/usr/bin/env bash
# Synchronizes two small sample replicas with zintra-text, in a temporary
# directory with its own HOME and ZINTRA, and shows where they are.  Then,
# where a display is available, it opens zintra's main window on the same
# replicas, with one more change on each side to review and propagate;
# without one it says how to open it.
# Usage: scripts/demo-sync.sh [path/to/zintra-text]
set -euo pipefail

prog=${1:-build/src/programs/zintra-text}
[ -x "$prog" ] || { echo "no program at $prog (run make build first)" >&2; exit 1; }
prog=$(cd "$(dirname "$prog")" && pwd)/$(basename "$prog")

demo=$(mktemp -d "${TMPDIR:-/tmp}/zintra-demo.XXXXXX")
export HOME=$demo/home ZINTRA=$demo/state
mkdir -p "$HOME" "$ZINTRA"
a=$demo/replica-a b=$demo/replica-b
mkdir -p "$a/docs" "$a/src"
echo "shared notes" >"$a/docs/notes.txt"
echo "int main() { return 0; }" >"$a/src/main.c"
echo "to be removed" >"$a/old.txt"
echo "first version" >"$a/conflict.txt"

echo "== first synchronization: replica-a copied into the empty replica-b"
"$prog" "$a" "$b" -batch || true

echo
echo "== changes on both sides, one of them a conflict"
echo "added in a" >"$a/docs/from-a.txt"
echo "added in b" >"$b/from-b.txt"
echo "more notes" >>"$b/docs/notes.txt"
rm "$a/old.txt"
echo "changed in a" >"$a/conflict.txt"
echo "changed in b" >"$b/conflict.txt"
status=0
"$prog" "$a" "$b" -batch || status=$?

echo
echo "== exit status $status (1: an item, the conflict, was skipped)"
echo "replicas: $a"
echo "          $b"
echo "state directory (archives, log): $ZINTRA"

gui=$(dirname "$prog")/zintra
echo
if [ -z "${DISPLAY:-}" ]; then
  echo "== no display (DISPLAY is unset): on a machine with one, the main window opens with"
  echo "   HOME=$HOME ZINTRA=$ZINTRA $gui $a $b"
elif [ -x "$gui" ]; then
  echo "added in a, for the window" >"$a/window-a.txt"
  echo "added in b, for the window" >"$b/window-b.txt"
  echo "== the main window on the same replicas: review the two new files, press Go (g), close it (q)"
  gstatus=0
  "$gui" "$a" "$b" || gstatus=$?
  echo "== zintra exited with status $gstatus"
fi
