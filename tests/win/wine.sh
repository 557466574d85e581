#!/usr/bin/env bash
# The wine side of the Windows tests.
#   wine.sh setup STATE     makes a throw-away wine prefix in a temporary
#                           folder (never in HOME) and notes it in STATE
#   wine.sh cleanup STATE   removes it
#   wine.sh run STATE PROGRAM ARGS...   runs a Windows program in it
# Without wine the tests are skipped (exit 77) with the reason.
set -euo pipefail
WINE=${ZINTRA_WINE:-/usr/lib/wine/wine64}
what=$1 state=$2
shift 2
export WINEDEBUG=-all
case "$what" in
  setup)
    if [ ! -x "$WINE" ]; then echo "wine is not installed ($WINE): the Windows tests are skipped"; exit 0; fi
    prefix=$(mktemp -d "${TMPDIR:-/tmp}/zintra-wine.XXXXXX")
    # The first start makes the prefix (half a minute or so).
    WINEPREFIX=$prefix "$WINE" cmd /c exit >/dev/null 2>&1 || true
    echo "$prefix" > "$state"
    ;;
  cleanup)
    if [ -f "$state" ]; then
      prefix=$(cat "$state")
      WINEPREFIX=$prefix ${WINE%64}server64 -k 2>/dev/null || WINEPREFIX=$prefix wineserver -k 2>/dev/null || true
      case "$prefix" in */zintra-wine.*) rm -rf "$prefix" ;; esac
      rm -f "$state"
    fi
    ;;
  run)
    if [ ! -x "$WINE" ] || [ ! -f "$state" ]; then echo "wine is not installed: skipped"; exit 77; fi
    export WINEPREFIX=$(cat "$state")
    program=$1
    shift
    exec "$WINE" "$program" "$@"
    ;;
esac
