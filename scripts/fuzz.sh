#!/usr/bin/env bash
# Builds the libFuzzer targets and runs each for SECONDS (default 20) on its
# seed corpus; findings are written to build/fuzz/findings/<target>/. Copy a
# finding into fuzz/corpus/<target>/ once fixed, so it stays a regression case.
#   bash scripts/fuzz.sh            # short runs, as in the test command
#   bash scripts/fuzz.sh 3600       # an hour per target
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
seconds=${1:-20}
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j"$(nproc)" >/dev/null
status=0
passed=0 failed=0
for exe in build/fuzz/fuzz/fuzz_*; do
  name=${exe##*/fuzz_}
  corpus=fuzz/corpus/$name
  work=build/fuzz/work/$name findings=build/fuzz/findings/$name
  mkdir -p "$work" "$findings"
  if "$exe" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 \
      -artifact_prefix="$findings/" "$work" "$corpus" >"build/fuzz/$name.log" 2>&1; then
    echo "fuzz $name: ok ($(grep -o 'Done [0-9]* runs' "build/fuzz/$name.log" | tail -1))"
    passed=$((passed + 1))
  else
    echo "fuzz $name: FAILED, see build/fuzz/$name.log and $findings"
    tail -30 "build/fuzz/$name.log"
    failed=$((failed + 1)); status=1
  fi
done
echo "fuzz: $passed passed, $failed failed"
exit $status
