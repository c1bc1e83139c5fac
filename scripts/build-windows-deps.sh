#!/usr/bin/env bash
# Builds the static Windows (mingw-w64 x86-64) libraries the program links:
# zlib comes from Debian's libz-mingw-w64-dev; libcurl (Schannel, zlib),
# libzip (zlib), GLFW, Dear ImGui, GoogleTest, libsodium, libdeflate and ISA-L are built here
# from Debian's own source packages. They go into a cache prefix outside the
# clone, keyed by a hash of this script, the files it uses and the versions of
# the source packages it would fetch, so a complete prefix is reused while
# both stay the same, and a change of recipe or a new Debian upload (a
# security update of curl, say) builds a fresh one.
#
# Prints the prefix on its last line of standard output.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
toolchain=$root/cmake/toolchain-mingw64.cmake
sources=(curl libzip glfw3 imgui googletest libsodium libdeflate libisal)
cache=${QUASTEL_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/quastel-windows-deps}
jobs=$(nproc)

log() { echo "build-windows-deps: $*" >&2; }

# The prefix for the recipe and the source package versions `apt-get source`
# would fetch now (the .dsc names carry them), asked without downloading.
find_prefix() {
  local versions key
  versions=$(apt-get source --print-uris -qq "${sources[@]}" 2>/dev/null |
    awk '$2 ~ /\.dsc$/ {print $2}' | sort)
  if [[ $(wc -l <<<"$versions") != "${#sources[@]}" ]]; then
    log "cannot tell the source package versions:"; printf '%s\n' "$versions" >&2; return 1
  fi
  key=$( { cat "$0" "$toolchain" "$root/cmake/imgui/CMakeLists.txt"; echo "$versions"; } |
    sha256sum | cut -c1-16)
  prefix=$cache/$key
  work=$cache/work-$key
}

have_deb_src() { grep -rqsE '^(deb-src|Types:.*deb-src)' /etc/apt/sources.list /etc/apt/sources.list.d/; }

if have_deb_src; then
  find_prefix
  if [[ -f $prefix/.complete ]]; then
    echo "$prefix"
    exit 0
  fi
fi

# One build at a time; a second caller waits and then finds it complete.
mkdir -p "$cache"
exec 9>"$cache/.lock"
flock 9

# A deb-src entry for every deb entry the machine's apt configuration has, so
# `apt-get source` can fetch Debian's sources from the same mirrors. Written
# once; the mirrors' names come from the configuration, never from here.
add_deb_src() {
  local out=/etc/apt/sources.list.d/quastel-deb-src.sources
  if have_deb_src; then
    return 0
  fi
  log "adding deb-src entries derived from the apt configuration"
  {
    for f in /etc/apt/sources.list.d/*.sources; do
      [[ -e $f ]] || continue
      # deb822 stanzas: keep each stanza, with Types switched to deb-src.
      sed -E 's/^Types:.*$/Types: deb-src/' "$f"
      echo
    done
  } > "$out.tmp"
  local lines=""
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [[ -e $f ]] || continue
    lines+=$(sed -nE 's/^[[:space:]]*deb[[:space:]]+/deb-src /p' "$f")$'\n'
  done
  if [[ -s $out.tmp ]]; then mv "$out.tmp" "$out"; else rm -f "$out.tmp"; fi
  if [[ -n ${lines//$'\n'/} ]]; then
    printf '%s' "$lines" > /etc/apt/sources.list.d/quastel-deb-src.list
  fi
  apt-get update -qq
}

add_deb_src
find_prefix
if [[ -f $prefix/.complete ]]; then
  echo "$prefix"
  exit 0
fi

rm -rf "$work" "$prefix"
mkdir -p "$work" "$prefix"
cd "$work"
log "fetching Debian source packages into $work"
apt-get source -qq "${sources[@]}" >apt-source.log 2>&1 || {
  cat apt-source.log >&2; exit 1; }

srcdir() { find "$work" -maxdepth 1 -mindepth 1 -type d -name "$1-*" | head -1; }

# The toolchain file finds the prefix through this, in the nested configures too.
export QUASTEL_WINDOWS_DEPS=$prefix
common=(-G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DQUASTEL_WINDOWS_DEPS="$prefix"
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF
  -DCMAKE_POSITION_INDEPENDENT_CODE=OFF -Wno-dev)

build() { # name source-dir cmake-args...
  local name=$1 src=$2; shift 2
  log "building $name"
  cmake -S "$src" -B "$work/build-$name" "${common[@]}" "$@" >"$work/$name.log" 2>&1 &&
    cmake --build "$work/build-$name" -j"$jobs" >>"$work/$name.log" 2>&1 &&
    cmake --install "$work/build-$name" >>"$work/$name.log" 2>&1 || {
      tail -40 "$work/$name.log" >&2; log "$name failed (log: $work/$name.log)"; return 1; }
}

build curl "$(srcdir curl)" \
  -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF -DHTTP_ONLY=ON \
  -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_ZLIB=ON \
  -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DCURL_USE_GSSAPI=OFF \
  -DCURL_USE_LIBPSL=OFF -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=OFF -DCURL_BROTLI=OFF \
  -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON \
  -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none -DENABLE_UNICODE=ON &
build libzip "$(srcdir libzip)" \
  -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF -DENABLE_GNUTLS=OFF \
  -DENABLE_OPENSSL=OFF -DENABLE_MBEDTLS=OFF -DENABLE_COMMONCRYPTO=OFF \
  -DENABLE_WINDOWS_CRYPTO=OFF -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF \
  -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF &
build googletest "$(srcdir googletest)" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON &
build glfw "$(srcdir glfw3)" -DGLFW_BUILD_EXAMPLES=OFF -DGLFW_BUILD_TESTS=OFF \
  -DGLFW_BUILD_DOCS=OFF
failed=0
for job in $(jobs -p); do wait "$job" || failed=1; done
[[ $failed == 0 ]]

# libdeflate has a plain Makefile; for a MinGW compiler its static library
# is named libdeflatestatic.lib.
deflate_src=$(srcdir libdeflate)
log "building libdeflate"
make -C "$deflate_src" -j"$jobs" CC=x86_64-w64-mingw32-gcc-posix AR=x86_64-w64-mingw32-ar \
  CFLAGS="-O2" libdeflatestatic.lib >"$work/libdeflate.log" 2>&1 || {
    tail -40 "$work/libdeflate.log" >&2; log "libdeflate failed"; exit 1; }
install -D -m 0644 "$deflate_src/libdeflate.h" "$prefix/include/libdeflate.h"
install -D -m 0644 "$deflate_src/libdeflatestatic.lib" "$prefix/lib/libdeflate.a"

# libsodium (Ed25519 signatures only): autotools; Debian's tarball needs its
# build system regenerated.
build_sodium() {
  local src log=$work/libsodium.log
  src=$(srcdir libsodium)
  log "building libsodium"
  ( cd "$src" && autoreconf -fi && ./configure --host=x86_64-w64-mingw32 --prefix="$prefix" \
      --enable-minimal --disable-shared --enable-static &&
    make -j"$jobs" && make install ) >"$log" 2>&1 || {
      tail -40 "$log" >&2; log "libsodium failed (log: $log)"; return 1; }
}
build_sodium

# ISA-L (its inflate only is linked): the plain Makefile's MinGW target, the
# assembly by nasm in the win64 format. Debian installs its headers under
# isa-l/, and so does this.
isal_src=$(srcdir libisal)
log "building isa-l"
make -C "$isal_src" -f Makefile.unx -j"$jobs" arch=mingw host_cpu=x86_64 AS=nasm \
  CC=x86_64-w64-mingw32-gcc-posix AR=x86_64-w64-mingw32-ar lib >"$work/isa-l.log" 2>&1 || {
    tail -40 "$work/isa-l.log" >&2; log "isa-l failed"; exit 1; }
for h in "$isal_src"/include/*.h; do install -D -m 0644 "$h" "$prefix/include/isa-l/$(basename "$h")"; done
install -D -m 0644 "$isal_src/bin/isa-l.a" "$prefix/lib/libisal.a"

imgui_src=$(srcdir imgui)
cp "$root/cmake/imgui/CMakeLists.txt" "$imgui_src/CMakeLists.txt"
build imgui "$imgui_src"

touch "$prefix/.complete"
rm -rf "$work"
log "done: $prefix"
echo "$prefix"
