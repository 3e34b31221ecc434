#!/usr/bin/env bash
# The gateways' builds, cross-compiled, their programs run under qemu-user:
# mipsel (32-bit little-endian MIPS) and arm64 (64-bit ARM). Installs what
# is missing (Debian 12, as root).
#   scripts/cross.sh ARCH build              sysroot, configure, build
#   scripts/cross.sh ARCH test [ctest args]  the same, then the suite under qemu
#   scripts/cross.sh ARCH programs           only what the packages hold
#   scripts/cross.sh ARCH sysroot            the target's libraries only
# The sysroot is made once from Debian's ARCH packages (apt-get download,
# dpkg-deb -x) in build/ARCH-sysroot; later runs reuse it. The build is in
# build/ARCH.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

usage() { sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }

arch=${1:-}
[ $# -gt 0 ] && shift
case "$arch" in
  mipsel) triple=mipsel-linux-gnu ;;
  arm64) triple=aarch64-linux-gnu ;;
  *) echo "cross.sh: unknown target ${arch:-(none)} (mipsel, arm64)" >&2; exit 2 ;;
esac
sysroot=$root/build/$arch-sysroot
builddir=$root/build/$arch

# The broker and its clients run on the build machine, also for the
# target's tests.
host_packages=(cmake ninja-build googletest g++-$triple qemu-user mosquitto mosquitto-clients
  help2man)
# Headers and libraries the target build links against; the C and C++
# runtimes come with the cross compiler. Debian builds cpp-httplib with TLS
# and compression: their libraries come along (the runner uses neither).
target_packages=(libjsoncpp-dev libjsoncpp25 libmodbus-dev libmodbus5 libsqlite3-dev
  libsqlite3-0 libboost1.74-dev libzstd1 libzstd-dev libmosquitto-dev libmosquitto1 libssl3
  libcpp-httplib-dev libcpp-httplib0.11 libssl-dev zlib1g-dev zlib1g libbrotli-dev libbrotli1)

jobs=${KOVRIN_JOBS:-$(nproc 2>/dev/null || echo 2)}
[ "$jobs" -gt 4 ] && jobs=4

ensure_host_packages() {
  local missing=()
  for p in "${host_packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "== installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

ensure_architecture() {
  dpkg --print-foreign-architectures | grep -qx "$arch" && return 0
  echo "== adding architecture $arch"
  dpkg --add-architecture "$arch"
  apt-get update -qq
}

# Fetches the packages' .deb files into $sysroot/debs (kept, so a sysroot can
# be unpacked again without the network).
download_packages() {
  local debs=$sysroot/debs want=()
  mkdir -p "$debs"
  for p in "${target_packages[@]}"; do
    compgen -G "$debs/${p}_*_$arch.deb" >/dev/null || want+=("$p:$arch")
  done
  [ ${#want[@]} -eq 0 ] && return 0
  ensure_architecture
  echo "== downloading: ${want[*]}"
  if ! (cd "$debs" && apt-get download -qq -o APT::Sandbox::User=root "${want[@]}"); then
    apt-get update -qq
    (cd "$debs" && apt-get download -qq -o APT::Sandbox::User=root "${want[@]}")
  fi
}

# Links of the -dev packages that point to absolute paths are made to point
# into the sysroot.
fix_links() {
  local link target
  while IFS= read -r link; do
    target=$(readlink "$link")
    case "$target" in
      /*) ln -sfn "$(realpath -m --relative-to="$(dirname "$link")" "$sysroot$target")" "$link" ;;
    esac
  done < <(find "$sysroot/usr" -type l)
}

make_sysroot() {
  local stamp=$sysroot/.made want
  want=$(printf '%s\n' "${target_packages[@]}")
  if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
    return 0
  fi
  download_packages
  echo "== unpacking the sysroot in ${sysroot#$root/}"
  rm -rf "$sysroot/usr" "$sysroot/lib"
  for p in "${target_packages[@]}"; do
    for deb in "$sysroot"/debs/"${p}"_*_"$arch".deb; do
      dpkg-deb -x "$deb" "$sysroot"
    done
  done
  fix_links
  printf '%s\n' "$want" >"$stamp"
}

# The programs the packages hold; every target of the build unless
# `programs` asks for those alone (no test suite).
packaged=(kovrin kovrin-host kovrin-gw kovrin-sim kovrin-gw-man kovrin-sim-man)

build() {  # [targets...]
  ensure_host_packages
  make_sysroot
  local args=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/$triple.cmake" -DKOVRIN_SYSROOT="$sysroot")
  [ "${CI:-}" = true ] && args+=(-DKOVRIN_WERROR=ON)
  if [ ! -f "$builddir/build.ninja" ]; then
    cmake -S "$root" -B "$builddir" -G Ninja "${args[@]}"
  else
    cmake "$builddir" "${args[@]}" >/dev/null
  fi
  cmake --build "$builddir" -j "$jobs" ${1:+--target "$@"}
}

cmd=${1:-test}
[ $# -gt 0 ] && shift
case "$cmd" in
  sysroot) ensure_host_packages; make_sysroot ;;
  build) build ;;
  programs) build "${packaged[@]}" ;;
  test)
    build
    ctest --test-dir "$builddir" --output-on-failure -j "$jobs" "$@" ;;
  *) usage ;;
esac
