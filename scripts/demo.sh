#!/usr/bin/env bash
# The program's main job, shown end to end on this machine: builds the
# program and starts it with a sample quastel-player link, as a browser
# would, printing its log.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
bash scripts/setup.sh >/dev/null
cmake --preset linux >/dev/null
cmake --build --preset linux --target QuastelBootstrapper >/dev/null
link='quastel-player://launchmode:play+placelauncherurl:https%3A%2F%2Flocalhost%2FGame%2FPlaceLauncher.ashx%3FplaceId%3D1818+gameinfo:demo-ticket+clientyear:2016'
echo "$ QuastelBootstrapper '$link'"
build/linux/src/app/QuastelBootstrapper "$link"
