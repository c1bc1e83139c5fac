#!/usr/bin/env bash
# Runs every test from a fresh machine: installs what is missing, builds the
# Linux and the Windows targets, runs the native suite and the Windows suite
# (under Wine, GUI cases under Xvfb). Fails if either suite fails.
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

deps=$(bash scripts/setup.sh | tail -1) || { echo "test: setup failed" >&2; exit 1; }
export QUASTEL_WINDOWS_DEPS=$deps
jobs=$(nproc)
status=0
declare -A results

section() { echo; echo "=== $* ==="; }

build() { # preset
  cmake --preset "$1" >/dev/null && cmake --build --preset "$1" -j"$jobs"
}

suite() { # preset [ctest args...]
  local preset=$1; shift
  if build "$preset"; then
    xvfb-run -a -s "-screen 0 1280x1024x24" ctest --preset "$preset" -j"$jobs" "$@"
  else
    return 1
  fi
}

section "Linux (native) suite"
suite linux; results[linux]=$?

section "Windows suite (under Wine)"
export WINEPREFIX=$root/build/windows/wineprefix
# One Wine server for the whole suite: each test process then starts in
# milliseconds instead of seconds.
mkdir -p "$(dirname "$WINEPREFIX")"
if build windows; then
  build/windows/wine-run cmd /c exit 0 >/dev/null 2>&1 || true   # make the prefix
  wineserver -p
  xvfb-run -a -s "-screen 0 1280x1024x24" ctest --preset windows -j"$jobs"
  results[windows]=$?
  wineserver -k || true
else
  results[windows]=1
fi

section "Summary"
for k in linux windows; do
  if [[ ${results[$k]} == 0 ]]; then echo "$k: passed"; else echo "$k: FAILED"; status=1; fi
done
exit $status
