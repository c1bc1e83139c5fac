#!/usr/bin/env bash
# Runs every test from a fresh machine: installs what is missing, builds the
# Linux and the Windows targets, runs the native suite, the same suite with
# AddressSanitizer + UndefinedBehaviorSanitizer, the Windows suite under Wine
# (GUI cases under Xvfb) and short fuzzing runs. Fails if any of them fails.
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

deps=$(bash scripts/setup.sh | tail -1) || { echo "test: setup failed" >&2; exit 1; }
export QUASTEL_WINDOWS_DEPS=$deps
jobs=$(nproc)
logs=build/test-logs
mkdir -p "$logs"
declare -A results
total_passed=0 total_failed=0

section() { echo; echo "=== $* ==="; }

build() { # preset
  cmake --preset "$1" >/dev/null && cmake --build --preset "$1" -j"$jobs"
}

count() { # ctest log: adds its pass/fail counts to the totals
  local line
  line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$1" | tail -1)
  if [[ $line =~ ([0-9]+)\ tests?\ failed\ out\ of\ ([0-9]+) ]]; then
    total_failed=$((total_failed + BASH_REMATCH[1]))
    total_passed=$((total_passed + BASH_REMATCH[2] - BASH_REMATCH[1]))
  fi
}

ctest_suite() { # name preset [ctest args...]
  local name=$1 preset=$2; shift 2
  xvfb-run -a -s "-screen 0 1280x1024x24" ctest --preset "$preset" -j"$jobs" "$@" 2>&1 |
    tee "$logs/$name.log"
  local rc=${PIPESTATUS[0]}
  count "$logs/$name.log"
  return "$rc"
}

section "Linux (native) suite"
if build linux; then ctest_suite linux linux; results[linux]=$?; else results[linux]=1; fi

section "Linux suite with AddressSanitizer + UndefinedBehaviorSanitizer"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS=suppressions=$root/tests/lsan.supp
if build linux-asan; then ctest_suite asan linux-asan; results[asan]=$?; else results[asan]=1; fi
unset ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS

section "Windows suite (under Wine)"
export WINEPREFIX=$root/build/windows/wineprefix
if build windows; then
  # One Wine server for the whole suite, so each test process starts in
  # milliseconds instead of seconds. It and the prefix's desktop start on the
  # suite's display: a desktop started without one would leave every later
  # window of the prefix without a driver.
  xvfb-run -a -s "-screen 0 1280x1024x24" bash -c '
    build/windows/wine-run cmd /c exit </dev/null >/dev/null 2>&1
    wineserver -p
    ctest --preset windows -j"$1"; rc=$?
    wineserver -k
    exit $rc' windows-suite "$jobs" 2>&1 | tee "$logs/windows.log"
  results[windows]=${PIPESTATUS[0]}
  count "$logs/windows.log"
else
  results[windows]=1
fi

section "Fuzzing (short runs)"
bash scripts/fuzz.sh "${QUASTEL_FUZZ_SECONDS:-15}" 2>&1 | tee "$logs/fuzz.log"
results[fuzz]=${PIPESTATUS[0]}
if [[ $(tail -1 "$logs/fuzz.log") =~ ([0-9]+)\ passed,\ ([0-9]+)\ failed ]]; then
  total_passed=$((total_passed + BASH_REMATCH[1])); total_failed=$((total_failed + BASH_REMATCH[2]))
fi

section "Summary"
status=0
for k in linux asan windows fuzz; do
  if [[ ${results[$k]} == 0 ]]; then echo "$k: passed"; else echo "$k: FAILED"; status=1; fi
done
echo "all: $total_passed passed, $total_failed failed"
exit $status
