#!/usr/bin/env bash
# Debian packages from a built tree:
#   scripts/package.sh BUILD_DIR OUT_DIR
# makes, for the build's architecture,
#   kovrin-plugin  kovrin.so and its SHA-256 checksum
#   kovrin-gw      runner, host library, service, /etc/kovrin/gw.json
#   kovrin-tools   the meter simulator (a test tool)
#   kovrin-central the central ingest (kovrin-ingest), its service and
#                  /etc/kovrin/central.json, where the build has it
#   kovrin-dbg     the objects' debug information, by build id
# The files come from `cmake --install` (components plugin, gw, tools and
# central);
# the objects are stripped here and their debug parts kept apart.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:?usage: package.sh BUILD_DIR OUT_DIR}" && pwd)
mkdir -p "${2:?usage: package.sh BUILD_DIR OUT_DIR}"
out=$(cd "$2" && pwd)
meta=$root/packaging/debian

# KOVRIN_VERSION, KOVRIN_TRIPLET, KOVRIN_OBJCOPY, KOVRIN_READELF, ...
# shellcheck source=/dev/null
. "$build/packaging/build.env"
if [ -n "$KOVRIN_SANITIZE" ]; then
  echo "package.sh: $build is a sanitizer build; package a plain one" >&2
  exit 1
fi
version=$KOVRIN_VERSION
arch=$(dpkg-architecture -t "$KOVRIN_TRIPLET" -qDEB_HOST_ARCH 2>/dev/null)
objcopy=${KOVRIN_OBJCOPY:-objcopy}
readelf=${KOVRIN_READELF:-readelf}
epoch=${SOURCE_DATE_EPOCH:-$(git -C "$root" log -1 --format=%ct 2>/dev/null || date +%s)}
export SOURCE_DATE_EPOCH=$epoch

# The libraries the objects link, by soname: the Debian 12 package that
# holds each. A soname missing here stops the build of the packages.
declare -A lib_package=(
  [libc.so.6]="libc6 (>= 2.36)"
  [libm.so.6]="libc6 (>= 2.36)"
  [libstdc++.so.6]="libstdc++6 (>= 12)"
  [libgcc_s.so.1]="libgcc-s1 (>= 3.0)"
  [libatomic.so.1]="libatomic1 (>= 12)"
  [libjsoncpp.so.25]="libjsoncpp25 (>= 1.9.5)"
  [libmodbus.so.5]="libmodbus5 (>= 3.1.6)"
  [libsqlite3.so.0]="libsqlite3-0 (>= 3.40)"
  [libmosquitto.so.1]="libmosquitto1 (>= 2.0.11)"
  [libz.so.1]="zlib1g (>= 1:1.2.13)"
  [libzstd.so.1]="libzstd1 (>= 1.5.4)"
  [libpq.so.5]="libpq5 (>= 15)"
)

stage=$build/packaging/stage
rm -rf "$stage"
mkdir -p "$stage"

for component in plugin gw tools central; do
  DESTDIR=$stage/$component cmake --install "$build" --prefix /usr --component "$component" >/dev/null
done
plugin=$stage/kovrin-plugin gw=$stage/kovrin-gw tools=$stage/kovrin-tools dbg=$stage/kovrin-dbg
mv "$stage/plugin" "$plugin"
mv "$stage/gw" "$gw"
mv "$stage/tools" "$tools"
central=
if [ -x "$stage/central/usr/bin/kovrin-ingest" ]; then
  central=$stage/kovrin-central
  mv "$stage/central" "$central"
fi
mkdir -p "$dbg"
for dir in "$gw" "$tools" $central; do
  if [ -z "$(find "$dir/usr/share/man/man1" -name '*.1' 2>/dev/null)" ]; then
    echo "package.sh: $build has no manual pages (help2man missing when it was configured?)" >&2
    exit 1
  fi
  find "$dir/usr/share/man" -name '*.1' -exec gzip -9n {} +
done

# Debug information to kovrin-dbg (usr/lib/debug/.build-id/xx/yyyy.debug),
# the object itself stripped.
split_debug() {  # object, kind (program|library)
  local obj=$1 id
  id=$("$readelf" -n "$obj" | sed -n 's/^ *Build ID: *\([0-9a-f]*\)$/\1/p')
  if [ -z "$id" ]; then
    echo "package.sh: $obj has no build id" >&2
    exit 1
  fi
  local sections
  sections=$("$readelf" -S "$obj")
  if ! grep -q '\.debug_info' <<<"$sections"; then
    echo "package.sh: $obj has no debug information for kovrin-dbg (built without -g?)" >&2
    exit 1
  fi
  local debug=$dbg/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug
  mkdir -p "$(dirname "$debug")"
  # The MIPS objcopy warns that the debug file's notes fit no segment: they
  # need none there.
  "$objcopy" --only-keep-debug --compress-debug-sections "$obj" "$debug" 2>&1 |
    { grep -v -e "can't be allocated in segment" -e '^LOAD:' >&2 || true; }
  chmod 0644 "$debug"
  if [ "$2" = program ]; then
    "$objcopy" --strip-all --remove-section=.comment "$obj"
  else
    "$objcopy" --strip-unneeded --remove-section=.comment "$obj"
    chmod 0644 "$obj"
  fi
}
split_debug "$plugin/usr/$KOVRIN_PLUGINDIR/kovrin.so" library
for lib in "$gw/usr/$KOVRIN_PLUGINDIR"/*.so; do split_debug "$lib" library; done
for prog in "$gw"/usr/bin/* "$tools"/usr/bin/* ${central:+"$central"/usr/bin/*}; do
  split_debug "$prog" program
done

(cd "$plugin/usr/$KOVRIN_PLUGINDIR" && sha256sum kovrin.so >kovrin.so.sha256)

install -D -m 0644 "$root/packaging/kovrin-gw.service" "$gw/lib/systemd/system/kovrin-gw.service"
install -D -m 0644 "$root/packaging/gw.json" "$gw/etc/kovrin/gw.json"
if [ -n "$central" ]; then
  install -D -m 0644 "$root/packaging/kovrin-ingest.service" \
    "$central/lib/systemd/system/kovrin-ingest.service"
  install -D -m 0644 "$root/packaging/central.json" "$central/etc/kovrin/central.json"
fi

# Depends: the packages of every linked library the package does not hold
# itself, then the packages it goes with.
depends_of() {  # stage, extra dependencies...
  local dir=$1 so own
  shift
  local -a deps=("$@")
  own=$(find "$dir" -name '*.so*' -type f -printf '%f\n')
  while read -r so; do
    grep -qxF "$so" <<<"$own" && continue
    if [ -z "${lib_package[$so]:-}" ]; then
      echo "package.sh: no package known for $so (add it to lib_package)" >&2
      exit 1
    fi
    deps+=("${lib_package[$so]}")
  done < <(find "$dir" -type f -exec sh -c 'head -c4 "$1" | grep -q ELF' _ {} \; -print |
    while read -r f; do "$readelf" -d "$f" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'; done | sort -u)
  printf '%s\n' "${deps[@]}" | sort -u | paste -sd, | sed 's/,/, /g'
}

docs() {  # package stage
  local d=$2/usr/share/doc/$1
  install -D -m 0644 "$meta/copyright" "$d/copyright"
  printf '%s (%s) unstable; urgency=medium\n\n  * Release %s.\n\n -- %s  %s\n' \
    kovrin "$version" "$version" "kovrin developers <kovrin@example.org>" \
    "$(LC_ALL=C date -u -R -d "@$epoch")" | gzip -9n >"$d/changelog.gz"
  chmod 0644 "$d/changelog.gz"
}

control() {  # package stage depends
  local pkg=$1 dir=$2 size
  mkdir -p "$dir/DEBIAN"
  for script in postinst prerm postrm; do
    [ -f "$meta/$pkg.$script" ] && install -m 0755 "$meta/$pkg.$script" "$dir/DEBIAN/$script"
  done
  if [ -d "$dir/etc" ]; then
    (cd "$dir" && find etc -type f -printf '/%p\n' | sort) >"$dir/DEBIAN/conffiles"
  fi
  (cd "$dir" && find . -path ./DEBIAN -prune -o -path ./etc -prune -o -type f -printf '%P\0' |
    sort -z | xargs -0 md5sum) >"$dir/DEBIAN/md5sums"
  size=$(du -sk --exclude=DEBIAN "$dir" | cut -f1)
  sed -e "s/@VERSION@/$version/" -e "s/@ARCH@/$arch/" -e "s/@SIZE@/$size/" \
    -e "s/@DEPENDS@/$3/" "$meta/$pkg.control" >"$dir/DEBIAN/control"
  chmod 0644 "$dir/DEBIAN/control" "$dir/DEBIAN/md5sums"
  [ -f "$dir/DEBIAN/conffiles" ] && chmod 0644 "$dir/DEBIAN/conffiles"
  find "$dir" -type d -exec chmod 0755 {} +
  find "$dir" -exec touch -h -d "@$epoch" {} +
  rm -f "$out/${pkg}_${version}_$arch.deb"
  dpkg-deb --root-owner-group -Zxz --build "$dir" "$out/${pkg}_${version}_$arch.deb" >/dev/null
  echo "$out/${pkg}_${version}_$arch.deb"
}

docs kovrin-plugin "$plugin"
docs kovrin-gw "$gw"
docs kovrin-tools "$tools"
docs kovrin-dbg "$dbg"
same="(= $version)"
# Assigned first: a library without a known package must stop the build.
plugin_depends=$(depends_of "$plugin")
gw_depends=$(depends_of "$gw" "kovrin-plugin $same")
tools_depends=$(depends_of "$tools")
control kovrin-plugin "$plugin" "$plugin_depends"
control kovrin-gw "$gw" "$gw_depends"
control kovrin-tools "$tools" "$tools_depends"
control kovrin-dbg "$dbg" "kovrin-plugin $same, kovrin-gw $same"
if [ -n "$central" ]; then
  docs kovrin-central "$central"
  # kovrin-ingest scales values with kovrin.so, whose host symbols come from
  # the runner's host library.
  lib_package[libkovrin-host.so]="kovrin-gw $same"
  central_depends=$(depends_of "$central" "kovrin-plugin $same")
  control kovrin-central "$central" "$central_depends"
fi
