#!/usr/bin/env bash
# Installs every Debian package that building and testing zintra needs.
# Safe to run again: it calls apt-get only when something is missing.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config make
  libgtest-dev libgmock-dev libbenchmark-dev
  libfmt-dev libssl-dev
  clang libclang-rt-14-dev   # the codec fuzzer (libFuzzer runtime)
  openssh-server openssh-client   # the ssh connection tests (a throw-away sshd on 127.0.0.1)
  rsync   # the reference of the transfer benchmark
  time    # /usr/bin/time -v: the benchmark's peak memory figures
  ccache  # shared compiler cache between build directories
  libgtk2.0-dev   # the graphical interface of zintra
  xvfb xauth      # the graphical tests' own X server
  g++-mingw-w64-x86-64-posix   # the Windows cross build (make windows)
  googletest                   # GoogleTest's sources, built for Windows by the cross build
  wine64                       # runs the Windows tests (/usr/lib/wine/wine64)
  openbox xdotool # the end-to-end GUI tests: a window manager, and keys sent through XTest
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
