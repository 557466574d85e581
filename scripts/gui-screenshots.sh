#!/bin/sh
# Screenshots of the graphical interface, taken under an X server of the
# tests' own (Xvfb): the main window with a few items, the statistics
# window during a transfer, the password dialog and the summary dialog.
#
#   scripts/gui-screenshots.sh BUILD_DIR OUT_DIR
#   scripts/gui-screenshots.sh --sync BUILD_DIR OUT_DIR
#
# BUILD_DIR holds a built gtk_tests (cmake --build BUILD_DIR --target
# gtk_tests); the PNG files land in OUT_DIR.  With --sync the real zintra
# runs instead on two small sample replicas, under an Xvfb and a window
# manager (openbox) of this script's own, and the main window is taken
# before ("sync-before.png") and after ("sync-after.png") a
# synchronization started with its Go key.
set -eu

if [ "${1:-}" = "--sync" ]; then
  build=${2:?usage: gui-screenshots.sh --sync BUILD_DIR OUT_DIR}
  out=${3:?usage: gui-screenshots.sh --sync BUILD_DIR OUT_DIR}
  mkdir -p "$out"
  out=$(cd "$out" && pwd)
  build=$(cd "$build" && pwd)
  work=$(mktemp -d "${TMPDIR:-/tmp}/zintra-shots.XXXXXX")
  pids=""
  trap 'for p in $pids; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"' EXIT
  mkdir -p "$work/home" "$work/state" "$work/a/docs" "$work/b" "$work/wm"
  echo "leak:libfontconfig.so" >"$work/lsan"
  export HOME=$work/home ZINTRA=$work/state LSAN_OPTIONS=suppressions=$work/lsan
  echo "shared notes" >"$work/a/docs/notes.txt"
  echo "to be changed" >"$work/a/todo.txt"
  env -u DISPLAY "$build/src/programs/zintra-text" "$work/a" "$work/b" -batch >/dev/null 2>&1
  echo "added in a" >"$work/a/docs/from-a.txt"
  echo "added in b" >"$work/b/from-b.txt"
  echo "changed in b" >>"$work/b/todo.txt"
  # An X server of our own; a client that stays connected keeps it alive.
  exec 3>"$work/displayfd"
  Xvfb -displayfd 3 -nolisten tcp -screen 0 1024x768x24 >/dev/null 2>&1 &
  pids="$!"
  for _ in $(seq 100); do [ -s "$work/displayfd" ] && break; sleep 0.1; done
  export DISPLAY=:$(head -n1 "$work/displayfd")
  HOME=$work/wm openbox >/dev/null 2>&1 &
  pids="$! $pids"
  "$build/src/programs/zintra" "$work/a" "$work/b" -debug ui 2>"$work/err" &
  zpid=$!
  pids="$zpid $pids"
  # Each detection ends with a "ui" debug line.
  for _ in $(seq 300); do grep -q "reset current to" "$work/err" && break; sleep 0.1; done
  win=$(xdotool search --sync --onlyvisible --name '^Zintra \[default\]$' | head -n1)
  xdotool windowactivate --sync "$win"
  sleep 0.5
  import -window "$win" "$out/sync-before.png"
  xdotool key g
  for _ in $(seq 300); do [ -f "$work/a/from-b.txt" ] && [ -f "$work/b/docs/from-a.txt" ] && break; sleep 0.1; done
  sleep 1
  import -window "$win" "$out/sync-after.png"
  xdotool key q
  wait "$zpid" || true
  ls -l "$out"/sync-*.png
  exit 0
fi

build=${1:?usage: gui-screenshots.sh BUILD_DIR OUT_DIR}
out=${2:?usage: gui-screenshots.sh BUILD_DIR OUT_DIR}
mkdir -p "$out"
ZINTRA_GUI_SCREENSHOTS=$(cd "$out" && pwd) "$build/tests/gtk_tests" \
  --gtest_filter='MainGuiTest.*:StatsGuiTest.*:RootsGuiTest.PasswordReachesTheRemoteShell:DocsGuiTest.SummaryDetailsAreCollapsedAndFilled'
ls -l "$out"/*.png
