#!/usr/bin/env bash
# The program's main job, end to end on this machine: the bundled setup
# server serves a client (the stand-in client as QuastelPlayerWin.exe) over
# HTTPS on localhost:8443; the program installs it in install mode, then a
# quastel-player link starts it in play mode through the server's
# PlaceLauncher, and the client is launched. Everything happens in a
# throwaway profile under build/demo/profile, never in the user's own.
# The demo build trusts an update key of its own (a minisign key pair made on
# the first run in build/demo/minisign.{key,pub}, never committed): the server
# signs what it hands out with it, through minisign, and the program takes
# nothing unsigned.
# Without a display it runs on a private Xvfb and saves screenshots.
#
# With --windows the same two runs are made by the Windows exe under Wine, in
# a throwaway Wine prefix (build/demo-windows/wineprefix): the link of the
# second run is dispatched as Windows would, by `wine start` on the scheme the
# first run registered, so the registered copy runs, its output going nowhere
# as on Windows; its log file tells what it did. The registry keys are shown.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
demo=$root/build/demo
port=8443
say() { printf '\n\033[1m== %s\033[0m\n' "$*"; }
windows=false
case ${1:-} in
  --windows) windows=true ;;
  "") ;;
  *) echo "usage: $0 [--windows]" >&2; exit 2 ;;
esac

say "Setting up (packages, libraries)"
deps=$(bash scripts/setup.sh | tail -1)

say "Building the demo program (setup host localhost:$port, demo CA, demo update key)"
python3 -c "import sys; sys.path.insert(0, 'tools/devserver'); import devserver; devserver.ensure_certs('$demo/certs')"
# minisign signs here, beside the devserver. It makes the demo's key pair
# once, without a password; the program is built trusting its public key line.
demo_key=$demo/minisign.key
demo_pub=$demo/minisign.pub
[[ -s $demo_key && -s $demo_pub ]] || minisign -G -W -f -p "$demo_pub" -s "$demo_key" </dev/null >/dev/null
update_key=$(sed -n 2p "$demo_pub")
if $windows; then
  export QUASTEL_WINDOWS_DEPS=$deps
  preset=demo-windows
  exe=$root/build/demo-windows/src/app/QuastelBootstrapper.exe
  standin=$root/build/demo-windows/tools/standin-client/QuastelPlayerWin.exe
else
  preset=demo
  exe=$demo/src/app/QuastelBootstrapper
  standin=$demo/tools/standin-client/QuastelPlayerWin.exe
fi
cmake --preset $preset -DQUASTEL_UPDATE_KEY="$update_key" >/dev/null
cmake --build --preset $preset --target QuastelBootstrapper quastel_standin_client -j"$(nproc)" >/dev/null

pids=()
cleanup() {
  if $windows && [[ -n ${WINEPREFIX:-} ]]; then wineserver -k 2>/dev/null || true; fi
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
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
  --signer "$demo_key" \
  --max-lifetime 300 > "$demo/devserver.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [[ -s $demo/devserver.json ]] && break; sleep 0.1; done
cat "$demo/devserver.log"

if [[ -z ${DISPLAY:-} ]]; then
  Xvfb :77 -screen 0 1024x768x24 -nolisten tcp -noreset >/dev/null 2>&1 &
  pids+=($!)
  export DISPLAY=:77
  sleep 1
  echo "(no display: running on a private Xvfb, screenshots go to $demo/shots)"
fi
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY
if $windows; then
  say "Making a throwaway Wine prefix (the Windows user's profile)"
  export WINEPREFIX=$root/build/demo-windows/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  wine=$(dpkg -L wine64 | grep '/wine64$' | head -1)
  rm -rf "$WINEPREFIX"
  "$wine" wineboot -i >/dev/null 2>&1
  # A new prefix reports Windows 7: the demo runs on Windows 10, as users do.
  "$wine" winecfg -v win10 >/dev/null 2>&1
  wineserver -w
  wineserver -p
  # Every Windows profile has its classes key; a new prefix makes it on first use.
  "$wine" reg add 'HKCU\Software\Classes' /f >/dev/null 2>&1
  app=$WINEPREFIX/drive_c/users/${USER:-root}/AppData/Roaming/Quastel
  run_program() { "$wine" "$exe" "$@"; }
else
  export HOME=$demo/profile/home XDG_CONFIG_HOME=$demo/profile/config XDG_DATA_HOME=$demo/profile/data
  app=$XDG_CONFIG_HOME/Quastel
  run_program() { "$exe" "$@"; }
fi

window() { xdotool search --name '^Quastel Installer$' 2>/dev/null | head -1; }
shot() { local w; w=$(window); [[ -n $w ]] && import -window "$w" "$demo/shots/$1.png" && echo "screenshot: $demo/shots/$1.png"; }

control() { curl -s --cacert "$demo/certs/ca.pem" "https://localhost:$port/_control/$1" "${@:2}"; }
archive=/1.0.0-2016Client-Windows.zip
size=$(stat -c %s "$demo/store$archive")
# Hold the download at 40 % for a moment, so the progress can be seen.
control faults -d "{\"$archive\": {\"pauseAfter\": $((size * 4 / 10)), \"times\": 1}}" >/dev/null

say "Run 1: install mode (no arguments)"
run_program > "$demo/install.log" 2>&1 &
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
if $windows; then
  say "Run 2: play mode, the link dispatched by Windows' shell to the registered handler"
  # Windows merges HKCU\Software\Classes into HKEY_CLASSES_ROOT; Wine 8 does
  # not, so the keys the program wrote are copied there, as Windows shows them.
  "$wine" reg copy 'HKCU\Software\Classes\quastel-player' 'HKCR\quastel-player' /s /f >/dev/null
  echo "\$ wine start '$link'"
  logs_before=$(ls "$app"/Logs 2>/dev/null | wc -l)
  "$wine" start "$link" > "$demo/start.log" 2>&1
  sleep 2; shot play-waiting || true
  # The handler's output goes nowhere, as on Windows: wait for its log file
  # to tell that the window closed, then for the process to end.
  for _ in $(seq 600); do
    newest=$(ls "$app"/Logs/Quastel-*.log 2>/dev/null | tail -1)
    [[ $(ls "$app"/Logs | wc -l) -gt $logs_before && -n $newest ]] &&
      grep -q 'Launching client with command' "$newest" && break
    sleep 0.1
  done
  for _ in $(seq 150); do pgrep -f 'Quastel\\Quastel.exe' >/dev/null || break; sleep 0.1; done
  echo "(the registered copy ran and closed its window 5 s after the launch)"
  echo "Its log file, $newest:"
  sed 's/^/  /' "$newest"
else
  say "Run 2: play mode, started from a link as the browser would"
  echo "\$ QuastelBootstrapper '$link'"
  run_program "$link" > "$demo/play.log" 2>&1 &
  run=$!
  sleep 2; shot play-waiting || true
  wait $run; echo "(exit status $?, the window closed itself 5 s after the launch)"
  cat "$demo/play.log"
fi

say "What happened"
echo "Installed into $app:"
(cd "$app" && find . -path ./Versions/*/Client2016/content -prune -o -print | sort | sed 's/^/  /')
sleep 0.5
record=$(ls "$app"/Versions/1.0.0/Client2016/standin-record.json 2>/dev/null || true)
if [[ -n $record ]]; then
  echo "The client recorded how it was started ($record):"
  python3 -c "import json,sys; r=json.load(open(sys.argv[1])); print('  arguments:', r.get('args')); print('  working directory:', r.get('cwd'))" "$record"
fi
for f in "$app"/client-*.log; do echo "Client log $f:"; sed 's/^/  /' "$f"; done
if $windows; then
  echo "Link handler (the registry keys the first run wrote):"
  "$wine" reg query 'HKCU\Software\Classes\quastel-player' /s 2>/dev/null | tr -d '\r' | sed '/^$/d; s/^/  /'
else
  echo "Link handler: $(ls "$XDG_DATA_HOME"/applications/*.desktop 2>/dev/null)"
fi
echo "Signatures the program fetched and checked against the demo update key:" \
  "archive $(control "count?path=$archive.minisig"), bootstrapper $(control "count?path=/QuastelBootstrapper.exe.minisig")"
echo "Log files: $app/Logs"
