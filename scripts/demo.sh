#!/usr/bin/env bash
# The program's main job, end to end on this machine: the bundled setup
# server serves a client (the stand-in client as QuastelPlayerWin.exe) over
# HTTPS on localhost:8443; the program installs it in install mode, then a
# quastel-player link starts it in play mode through the server's
# PlaceLauncher, and the client is launched. Everything happens in a
# throwaway profile under build/demo/profile, never in the user's own.
# The demo build trusts the demo update key (tools/signer/demo-update.key, a
# key for this demo only): the server signs what it hands out with it, and
# the program takes nothing unsigned.
# Without a display it runs on a private Xvfb and saves screenshots.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
demo=$root/build/demo
port=8443
say() { printf '\n\033[1m== %s\033[0m\n' "$*"; }

say "Setting up (packages, libraries)"
bash scripts/setup.sh >/dev/null

say "Building the demo program (setup host localhost:$port, demo CA, demo update key)"
python3 -c "import sys; sys.path.insert(0, 'tools/devserver'); import devserver; devserver.ensure_certs('$demo/certs')"
cmake --preset demo >/dev/null
cmake --build --preset demo --target QuastelBootstrapper quastel_standin_client quastel_signer -j"$(nproc)" >/dev/null
exe=$demo/src/app/QuastelBootstrapper
standin=$demo/tools/standin-client/QuastelPlayerWin.exe
signer=$demo/tools/signer/quastel-signer
demo_key=$root/tools/signer/demo-update.key

pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; }
trap cleanup EXIT

say "Making the setup store and starting the setup server"
rm -rf "$demo/store" "$demo/profile" "$demo/shots"
mkdir -p "$demo/store" "$demo/profile/home" "$demo/shots"
printf '1.0.0\n' > "$demo/store/version"
printf '2.3\n' > "$demo/store/bootstrapperversion"
python3 - "$demo/store/1.0.0-2016Client-Windows.zip" "$standin" <<'PY'
import sys, time, zipfile
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
    info = zipfile.ZipInfo("QuastelPlayerWin.exe", time.localtime()[:6])
    info.external_attr = 0o755 << 16
    info.compress_type = zipfile.ZIP_DEFLATED
    z.writestr(info, open(sys.argv[2], "rb").read())
    z.writestr("content/readme.txt", "Quastel demo client data\n")
PY
cat > "$demo/placelauncher.json" <<JSON
[{"status": 200, "json": {"status": 1}},
 {"status": 200, "json": {"status": 1}},
 {"status": 200, "json": {"status": 2, "joinScriptUrl": "https://localhost:$port/Game/Join.ashx?placeId=1818&server=demo"}}]
JSON
python3 tools/devserver/devserver.py --root "$demo/store" --port $port --cert-dir "$demo/certs" \
  --placelauncher-script "$demo/placelauncher.json" --info-file "$demo/devserver.json" \
  --signer "$signer" "$demo_key" \
  --max-lifetime 300 > "$demo/devserver.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [[ -s $demo/devserver.json ]] && break; sleep 0.1; done
cat "$demo/devserver.log"

if [[ -z ${DISPLAY:-} ]]; then
  Xvfb :77 -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
  pids+=($!)
  export DISPLAY=:77
  sleep 1
  echo "(no display: running on a private Xvfb, screenshots go to $demo/shots)"
fi
export HOME=$demo/profile/home XDG_CONFIG_HOME=$demo/profile/config XDG_DATA_HOME=$demo/profile/data
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY

window() { xdotool search --name '^Quastel Installer$' 2>/dev/null | head -1; }
shot() { local w; w=$(window); [[ -n $w ]] && import -window "$w" "$demo/shots/$1.png" && echo "screenshot: $demo/shots/$1.png"; }

control() { curl -s --cacert "$demo/certs/ca.pem" "https://localhost:$port/_control/$1" "${@:2}"; }
archive=/1.0.0-2016Client-Windows.zip
size=$(stat -c %s "$demo/store$archive")
# Hold the download at 40 % for a moment, so the progress can be seen.
control faults -d "{\"$archive\": {\"pauseAfter\": $((size * 4 / 10)), \"times\": 1}}" >/dev/null

say "Run 1: install mode (no arguments)"
"$exe" > "$demo/install.log" 2>&1 &
run=$!
for _ in $(seq 100); do [[ $(control "paused?path=$archive") == 1 ]] && break; sleep 0.1; done
sleep 0.3; shot install-downloading || true
control release -X POST >/dev/null
for _ in $(seq 300); do grep -qE 'registered protocol handler|could not register' "$demo/install.log" && break; sleep 0.1; done
sleep 0.5
cat "$demo/install.log"
shot install-ready || true
# The user taps "Finish": the window's one button, centred near its bottom.
w=$(window)
if [[ -n $w ]]; then
  eval "$(xdotool getwindowgeometry --shell "$w")"
  xdotool mousemove --window "$w" $((WIDTH / 2)) $((HEIGHT * 214 / 280)) click 1
fi
wait $run; echo "(exit status $?)"

link="quastel-player://launchmode:play+placelauncherurl:https%3A%2F%2Flocalhost%3A$port%2FGame%2FPlaceLauncher.ashx%3FplaceId%3D1818+gameinfo:demo-ticket+clientyear:2016"
say "Run 2: play mode, started from a link as the browser would"
echo "\$ QuastelBootstrapper '$link'"
"$exe" "$link" > "$demo/play.log" 2>&1 &
run=$!
sleep 2; shot play-waiting || true
wait $run; echo "(exit status $?, the window closed itself 5 s after the launch)"
cat "$demo/play.log"

say "What happened"
app=$XDG_CONFIG_HOME/Quastel
echo "Installed into $app:"
(cd "$app" && find . -path ./Versions/*/Client2016/content -prune -o -print | sort | sed 's/^/  /')
sleep 0.5
record=$(ls "$app"/Versions/1.0.0/Client2016/standin-record.json 2>/dev/null || true)
if [[ -n $record ]]; then
  echo "The client recorded how it was started ($record):"
  python3 -c "import json,sys; r=json.load(open(sys.argv[1])); print('  arguments:', r.get('args')); print('  working directory:', r.get('cwd'))" "$record"
fi
for f in "$app"/client-*.log; do echo "Client log $f:"; sed 's/^/  /' "$f"; done
echo "Link handler: $(ls "$XDG_DATA_HOME"/applications/*.desktop 2>/dev/null)"
echo "Signatures the program fetched and checked against the demo update key:" \
  "archive $(control "count?path=$archive.sig"), bootstrapper $(control "count?path=/QuastelBootstrapper.exe.sig")"
