#!/usr/bin/env bash
# Builds the Debian packages as the README's install command does (a tree holding only what they
# hold, with Debian's hardening flags, then cpack) with the compilers, build type and warnings of
# the build given, and checks their file lists and control fields, has lintian check both (not one
# tag of any level that docs/install.md does not explain) and the man pages render without a
# warning; then unpacks both into a scratch root and runs the packaged demo against the packaged
# module, and two consumers against the packaged library, pkg-config file and CMake package.
# Arguments: the build directory, the project version, the build type in lower case.
set -euo pipefail
build=$(cd "$1" && pwd)
version=$2
config=$3
here=$(cd "$(dirname "$0")" && pwd)
source=$(cd "$here/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
arch=$(dpkg --print-architecture)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null)

fail() {
  echo "package test: $*" >&2
  exit 1
}
same() {  # what, got, wanted
  [ "$2" = "$3" ] || fail "$1: expected '$3', got '$2'"
}
cached() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }

deb=$work/build-deb
if ! { cmake -S "$source" -B "$deb" -DVESSA_BUILD_TESTS=OFF -DVESSA_BUILD_BENCHMARKS=OFF \
  -DVESSA_HARDENING=ON -DCMAKE_BUILD_TYPE="$(cached CMAKE_BUILD_TYPE)" \
  -DVESSA_WERROR="$(cached VESSA_WERROR)" -DCMAKE_C_COMPILER="$(cached CMAKE_C_COMPILER)" \
  -DCMAKE_CXX_COMPILER="$(cached CMAKE_CXX_COMPILER)" && cmake --build "$deb" -j4 &&
  (cd "$deb" && cpack -G DEB -B "$work/out"); } > "$work/cpack.log" 2>&1; then
  cat "$work/cpack.log" >&2
  fail "the packages' build failed"
fi
runtime=$work/out/vessa_${version}_${arch}.deb
dev=$work/out/vessa-dev_${version}_${arch}.deb
same "packages made" "$(cd "$work/out" && ls -- *.deb | sort | tr '\n' ' ')" \
  "$(basename "$dev") $(basename "$runtime") "

# Every file (not directory) each package installs, exactly.
files_of() {
  dpkg-deb -c "$1" | awk '$1 !~ /^d/ { print $6 }' | sort
}
expect_files() {  # package, then the paths it must hold (and nothing else)
  local deb=$1
  shift
  if ! diff -u <(printf '%s\n' "$@" | sort) <(files_of "$deb") > "$work/files.diff"; then
    cat "$work/files.diff" >&2
    fail "files of $(basename "$deb") (- expected, + packaged)"
  fi
}
lib=./usr/lib/$multiarch
expect_files "$runtime" ./usr/bin/vessa-demo "$lib/pkcs11/mock-module-ep8.so" \
  ./usr/share/doc/vessa/copyright ./usr/share/doc/vessa/changelog.gz \
  ./usr/share/man/man1/vessa-demo.1.gz ./usr/share/man/man7/mock-module-ep8.7.gz
# The installed headers: the one list CMake installs from.
mapfile -t headers < <(grep -v '^#' "$source/cmake/installed-headers.txt" | xargs -n1 basename)
expect_files "$dev" "${headers[@]/#/./usr/include/vessa/}" "$lib/libvessa-common.a" \
  "$lib/pkgconfig/vessa.pc" "$lib/cmake/vessa/vessaConfig.cmake" \
  "$lib/cmake/vessa/vessaConfigVersion.cmake" "$lib/cmake/vessa/vessaTargets.cmake" \
  "$lib/cmake/vessa/vessaTargets-$config.cmake" \
  ./usr/share/doc/vessa-dev/copyright ./usr/share/doc/vessa-dev/changelog.gz

field() { dpkg-deb -f "$1" "$2"; }
same "runtime Package" "$(field "$runtime" Package)" vessa
same "runtime Version" "$(field "$runtime" Version)" "$version"
same "runtime Architecture" "$(field "$runtime" Architecture)" "$arch"
[[ "$(field "$runtime" Depends)" =~ ^libc6\ \(\>=\ [0-9.]+\)$ ]] ||
  fail "runtime Depends: expected only libc6 (>= ...), got '$(field "$runtime" Depends)'"
same "dev Package" "$(field "$dev" Package)" vessa-dev
same "dev Version" "$(field "$dev" Version)" "$version"
same "dev Architecture" "$(field "$dev" Architecture)" "$arch"
same "dev Depends" "$(field "$dev" Depends)" "vessa (= $version)"

# Debian's own checks of both packages, every level shown: a tag is allowed only as a decision
# docs/install.md explains, listed here by name (none is, today).
command -v lintian > /dev/null || fail "lintian is missing (scripts/packages.sh installs it)"
explained=()
lintian --display-info --display-experimental --pedantic --fail-on none --tag-display-limit 0 \
  "$runtime" "$dev" > "$work/lintian.log" 2>&1 || {
  cat "$work/lintian.log" >&2
  fail "lintian did not run"
}
tags=$(grep -E '^[EWIPXO]: ' "$work/lintian.log" || true)
for tag in "${explained[@]}"; do
  grep -q -F -- "\`$tag\`" "$source/docs/install.md" || fail "lintian tag $tag is not explained"
  tags=$(grep -v -E "^.: [^ ]+: $tag( |\$)" <<< "$tags" || true)
done
[ -z "$tags" ] || fail "lintian tags that docs/install.md does not explain:
$tags"

# Unpacked as dpkg would install them, relocated into a scratch root.
root=$work/root
dpkg -x "$runtime" "$root"
dpkg -x "$dev" "$root"

# The man pages render without a warning, from groff's and from man's view.
for page in "$root"/usr/share/man/man*/*.gz; do
  gzip -dc "$page" > "$work/page"
  warnings=$( (groff -ww -man -z "$work/page"; MANWIDTH=80 man --warnings -l "$work/page" \
    > /dev/null) 2>&1)
  same "warnings of $(basename "$page")" "$warnings" ""
done
module=$root/usr/lib/$multiarch/pkcs11/mock-module-ep8.so
"$root/usr/bin/vessa-demo" > "$work/demo.out" 2>&1 || {
  cat "$work/demo.out" >&2
  fail "the packaged demo failed against the packaged module"
}
same "the packaged demo's module" "$(head -n 1 "$work/demo.out")" "module: $module"
same "the packaged demo's version" "$("$root/usr/bin/vessa-demo" --version)" \
  "vessa-demo $version"

# The pkg-config file names /usr, as installed: the system directories drop out of its flags.
export PKG_CONFIG_PATH=$root/usr/lib/$multiarch/pkgconfig
same "pkg-config prefix" "$(pkg-config --variable=prefix vessa)" /usr
same "pkg-config --cflags" "$(pkg-config --cflags vessa | xargs)" ""
same "pkg-config --libs" "$(pkg-config --libs vessa | xargs)" "-lvessa-common -lpthread -ldl"
same "pkg-config module" "$(pkg-config --variable=module vessa)" \
  "/usr/lib/$multiarch/pkcs11/mock-module-ep8.so"
# Relocated into the scratch root for the consumers below.
relocated=(--define-variable=prefix="$root/usr")
same "relocated module" "$(realpath "$(pkg-config "${relocated[@]}" --variable=module vessa)")" \
  "$module"
cc -o "$work/c-consumer" "$here/../install/c-consumer.c" \
  $(pkg-config "${relocated[@]}" --cflags --libs vessa)
same "C consumer" "$("$work/c-consumer")" "found object 101 labelled installed
vessa $version"
cmake -S "$here/../install/cmake-consumer" -B "$work/cmake-build" \
  -DCMAKE_PREFIX_PATH="$root/usr" > /dev/null
cmake --build "$work/cmake-build" > /dev/null
same "CMake consumer" "$("$work/cmake-build/load-module")" "$module: token \"TEST LABEL\""
echo "package test: vessa and vessa-dev $version ($arch) ok"
