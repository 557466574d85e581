#!/usr/bin/env bash
# The remote shell on Windows, through stand-ins for ssh:
#  - zintra-text.exe under wine, the client, through stand_in_ssh.exe
#    (a plain child on pipes) to zintra-text.exe -server;
#  - the Linux zintra-text, the client, through a script that starts
#    zintra-text.exe -server under wine.
# The Windows server of the first gets a Cygwin-style HOME, which it must
# not try to enter (its home is USERPROFILE).  (Wine keeps a HOME given
# from Linux out of a Windows program's environment.)
# Each synchronizes changes on both sides in batch mode, twice: new files
# first, then changes on both sides with a conflict, which is skipped.
#   e2e_remote_shell.sh WINE_STATE ZINTRA_TEXT_EXE STAND_IN_SSH_EXE [LINUX_ZINTRA_TEXT]
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
abs() { echo "$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"; }
state=$1 exe=$(abs "$2") standin=$(abs "$3") linux=${4:+$(abs "$4")}
[ -f "$state" ] || { echo "wine is not installed: skipped"; exit 77; }
[ -n "$linux" ] && [ -x "$linux" ] || { echo "no Linux zintra-text given: skipped"; exit 77; }

work=$(mktemp -d "${TMPDIR:-/tmp}/zintra-win-shell.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAILED: $*"; exit 1; }
winpath() { echo "Z:${1//\//\\}"; }

# Fills a and b for the first run, and checks both runs' results.
prepare() {
  mkdir -p "$1/a" "$1/b"
  printf 'from a\n' > "$1/a/fa"
  printf 'from b\n' > "$1/b/fb"
  printf 'both\n' > "$1/a/both"
}
change() {
  printf 'a changed\n' > "$1/a/fa"
  printf 'b changed\n' > "$1/b/fb"
  printf 'conflict a\n' > "$1/a/both"
  printf 'conflict b\n' > "$1/b/both"
}
checkFirst() {
  for f in fa fb both; do cmp -s "$1/a/$f" "$1/b/$f" || fail "$2: $f differs after the first run"; done
}
checkSecond() {
  cmp -s "$1/a/fa" "$1/b/fa" && cmp -s "$1/a/fb" "$1/b/fb" || fail "$2: the changes did not cross: $3"
  [ "$(cat "$1/a/both")" = "conflict a" ] && [ "$(cat "$1/b/both")" = "conflict b" ] || fail "$2: the conflict was not skipped"
  echo "$3" | grep -q "1 skipped" || fail "$2: no skipped conflict reported: $3"
}

# ---- the Windows client, through the stand-in, to a Windows server
# (wine starts a Linux program with its input and output on /dev/null, not
# on the pipes it is given, so the Linux server cannot be its child here).
w=$work/winclient
prepare "$w"
mkdir -p "$w/home"
winRun() {
  timeout 120 bash "$here/wine.sh" run "$state" cmd /c \
    "set USERPROFILE=$(winpath "$w/home")&& set HOME=/cygdrive/c/Users/nobody&& $(winpath "$exe") -batch $(winpath "$w/a") ssh://localhost/$w/b -sshcmd $(winpath "$standin") -servercmd $(winpath "$exe")" 2>&1 </dev/null
}
out=$(winRun) || fail "Windows client, first run: $out"
checkFirst "$w" "Windows client"
change "$w"
out=$(winRun)
checkSecond "$w" "Windows client" "$out"
echo "Windows client to Windows server through the shell: passed"

# ---- the Linux client, the Windows server
l=$work/linuxclient
prepare "$l"
mkdir -p "$l/state"
cat > "$l/ssh.sh" <<SSH
#!/bin/bash
while [ "\$1" = -l ] || [ "\$1" = -p ]; do shift 2; done
shift
[ "\$1" = -e ] && shift 2
exec bash "$here/wine.sh" run "$state" \$*
SSH
chmod +x "$l/ssh.sh"
linuxRun() {
  ZINTRA=$l/state timeout 120 "$linux" -batch "$l/a" "ssh://localhost/$l/b" \
    -sshcmd "$l/ssh.sh" -servercmd "$exe" 2>&1 </dev/null
}
out=$(linuxRun) || fail "Linux client, first run: $out"
checkFirst "$l" "Linux client"
change "$l"
out=$(linuxRun)
checkSecond "$l" "Linux client" "$out"
echo "Linux client to Windows server: passed"
