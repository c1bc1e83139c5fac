#!/usr/bin/env bash
# Builds the benchmark program (Release) and runs the download-and-install
# benchmark: bench/install/run.sh [--runs N] [--cpus 0,1]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cd "$root"
[[ -f build/linux-release/build.ninja ]] || cmake --preset linux-release >/dev/null
cmake --build --preset linux-release --target quastel_install_bench >/dev/null
exec python3 bench/install/run.py --exe build/linux-release/bench/install/quastel_install_bench "$@"
