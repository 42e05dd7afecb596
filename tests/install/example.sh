#!/bin/sh
# Builds the pitch library's example (examples/pitch) against the library
# installed under PREFIX, once with pkg-config and once with CMake's
# find_package(KelpixPitch), runs both and checks what they print. Also
# compiles every installed header on its own.
#   sh tests/install/example.sh PREFIX
set -e
PREFIX=$(cd "$1" && pwd)
SRC=$(cd "$(dirname "$0")/../.." && pwd)
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT INT TERM
fail() { echo "example: $*" >&2; exit 1; }
CXX=${CXX:-c++}

# A copy, so that nothing from the source tree can stand in for the install.
cp -r "$SRC/examples/pitch" "$WORK/src"

PC=$(find "$PREFIX" -name kelpix-pitch.pc | head -n 1)
[ -n "$PC" ] || fail "no kelpix-pitch.pc under $PREFIX"
export PKG_CONFIG_PATH="$(dirname "$PC")"
unset PKG_CONFIG_LIBDIR PKG_CONFIG_SYSROOT_DIR
LIBDIR=$(pkg-config --variable=libdir kelpix-pitch)
[ -e "$LIBDIR/libkelpix-pitch.so" ] || fail "pkg-config's libdir $LIBDIR has no libkelpix-pitch.so"
INCLUDEDIR=$(pkg-config --variable=includedir kelpix-pitch)
[ -z "$(find "$INCLUDEDIR" -name "*_testing.h" -o -name "*_impl.h")" ] || fail "a test header or an implementation fragment is installed"

# Every installed header compiles on its own with the package's flags.
for h in "$INCLUDEDIR"/pitch/*.h; do
  printf '#include "pitch/%s"\n' "$(basename "$h")" |
    $CXX -std=c++20 -fsyntax-only -Wall -Wextra $(pkg-config --cflags kelpix-pitch) -x c++ - ||
    fail "$h does not compile on its own"
done

# pkg-config
# shellcheck disable=SC2046
$CXX -std=c++20 -Wall -Wextra -Werror "$WORK/src/main.cpp" -o "$WORK/pkg-config-example" \
  $(pkg-config --cflags --libs kelpix-pitch) -Wl,-rpath,"$LIBDIR"
# CMake, with nothing but the prefix to find the package
cmake -S "$WORK/src" -B "$WORK/cmake" -DCMAKE_PREFIX_PATH="$PREFIX" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF >"$WORK/cmake.log" 2>&1 || { cat "$WORK/cmake.log"; fail "CMake cannot configure the example"; }
cmake --build "$WORK/cmake" >>"$WORK/cmake.log" 2>&1 || { cat "$WORK/cmake.log"; fail "CMake cannot build the example"; }

for exe in "$WORK/pkg-config-example" "$WORK/cmake/pitch_example"; do
  lib=$(ldd "$exe" | sed -n 's/^[[:space:]]*libkelpix-pitch\.so\.[0-9]* => \([^ ]*\).*/\1/p')
  case $lib in
    "$PREFIX"/*) ;;
    *) fail "$exe uses the pitch library '$lib', not the one under $PREFIX" ;;
  esac
  timeout 60 "$exe" >"$exe.out" || fail "$exe failed"
  grep -qx 'same 98.775' "$exe.out" || { cat "$exe.out"; fail "$exe: a contour against itself does not score 98.775"; }
  grep -Eq '^frames [0-9]+ voiced [1-9]' "$exe.out" || { cat "$exe.out"; fail "$exe found no voiced frames"; }
done
cmp -s "$WORK/pkg-config-example.out" "$WORK/cmake/pitch_example.out" || fail "the two builds print different results"
echo "example built with pkg-config and CMake against $PREFIX:"
cat "$WORK/cmake/pitch_example.out"
