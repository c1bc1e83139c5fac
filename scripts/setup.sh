#!/usr/bin/env bash
# Brings a fresh Debian 12 machine to where everything here builds and every
# test runs: Debian's packages, then the Windows libraries (built once from
# Debian's source packages into a cache outside the clone). Prints the Windows
# libraries' prefix on its last line.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

packages=(
  # build
  cmake ninja-build g++ clang libclang-rt-14-dev pkg-config dpkg-dev
  # Linux libraries
  libcurl4-openssl-dev libzip-dev zlib1g-dev libdeflate-dev nlohmann-json3-dev libglfw3-dev
  libimgui-dev libstb-dev libgtest-dev libgmock-dev fonts-dejavu-core libsodium-dev
  # ISA-L's igzip: the streaming inflate of large archive entries
  libisal-dev
  # the build: cuts the embedded font down to the characters it draws
  fonttools
  # the window: X11 (and the headers GLFW's native access includes)
  libx11-dev libxrandr-dev
  # Windows cross-build and Wine; Wine's preloader reserves the fixed
  # addresses of a Windows process before anything else is mapped (without
  # it about 1 in 5,000 starts found its shared user data's address taken
  # and ended at once with status 1)
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-tools
  binutils-mingw-w64-x86-64 libz-mingw-w64-dev wine wine64 wine64-preloader
  # Windows libraries built from source with autotools (libsodium); ISA-L's
  # assembly (its Windows build)
  autoconf automake libtool nasm
  # tests: display, screenshots, input, archives, TLS, the local servers
  xvfb xauth x11-utils x11-xserver-utils xdotool imagemagick libgl1-mesa-dri zip unzip p7zip-full
  libarchive-tools python3 openssl curl
  # benchmarks: a rate-limited HTTPS server; the bare OpenGL window the
  # installer's window is compared with; the plot of the update's time
  nginx-light libgl-dev python3-matplotlib
  # signing: minisign signatures of the downloads, Authenticode of the exe;
  # a software token for the signing test (a key on a token through PKCS#11)
  minisign osslsigncode softhsm2 libengine-pkcs11-openssl opensc
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if (( ${#missing[@]} )); then
  echo "setup: installing ${missing[*]}" >&2
  sudo=""; [[ $(id -u) == 0 ]] || sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
fi

bash "$here/build-windows-deps.sh"
