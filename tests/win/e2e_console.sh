#!/usr/bin/env bash
# Under wine: an interactive zintra-text.exe run whose standard input is an
# answers file reads it by lines (the first character of each is the
# answer), as it does on any input that is no console.
# Wine runs on a pseudo-terminal (script), so that the process has a
# console, as one started from a command window does.
#   e2e_console.sh WINE_STATE ZINTRA_TEXT_EXE
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
state=$1 exe=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
[ -f "$state" ] || { echo "wine is not installed: skipped"; exit 77; }

work=$(mktemp -d "${TMPDIR:-/tmp}/zintra-win-console.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAILED: $*"; exit 1; }
winpath() { echo "Z:${1//\//\\}"; }

a=$work/a b=$work/b home=$work/home
mkdir -p "$a" "$b" "$home"
printf 'one\n' > "$a/new.txt"
printf 'two\n' > "$a/other.txt"
# The first run's warning, the two new files (the rest of a line is
# ignored; read byte by byte, " then words" would be commands), the
# question whether to go on.
printf '\nf then words\nf\ny\n' > "$work/answers.txt"
command -v script >/dev/null || { echo "no script(1) to give wine a terminal: skipped"; exit 77; }
cat > "$work/run.sh" <<RUN
exec bash "$here/wine.sh" run "$state" cmd /c \
  "set USERPROFILE=$(winpath "$home")&& $(winpath "$exe") $(winpath "$a") $(winpath "$b") < $(winpath "$work/answers.txt")"
RUN
out=$(timeout 120 script -qec "bash $work/run.sh" /dev/null < /dev/null 2>&1)
rc=$?
echo "$out" | sed "s/\x1b\[[0-9;?]*[a-zA-Z]//g" | tail -3
echo "$out" | grep -q "Unrecognized command" && fail "the answers were read byte by byte: $out"
[ $rc -eq 0 ] || fail "exit code $rc: $out"
cmp -s "$a/new.txt" "$b/new.txt" && cmp -s "$a/other.txt" "$b/other.txt" || fail "the files were not copied: $out"
echo "passed"
