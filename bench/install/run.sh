#!/usr/bin/env bash
# Builds the benchmark programs (Release: the e2e build of the program and
# the core-path bench) and runs the download-and-install benchmark:
#   bench/install/run.sh [--runs N] [--cpus 0,1] [--rows loopback,limited]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cd "$root"
[[ -f build/linux-release/build.ninja ]] || cmake --preset linux-release >/dev/null
cmake --build --preset linux-release -j"$(nproc)" --target quastel_install_bench QuastelBootstrapperE2E >/dev/null
# Debian's Python, which has the packages scripts/setup.sh installs (matplotlib).
exec /usr/bin/python3 bench/install/run.py --build build/linux-release "$@"
