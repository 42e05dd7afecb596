#!/bin/sh
# The installed files and the Debian packages, from the plain build's tree
# (build/test; nothing is rebuilt): cmake --install into a temporary prefix
# (what goes where, the program runs from there, the pitch library's example
# builds against it with pkg-config and CMake), then tests/install/package.sh
# (cpack -G DEB, dpkg -x into a throwaway root, kelpix run from there).
set -e
cd "$(dirname "$0")/../.."
ROOT=$(pwd)
BUILD=${KELPIX_INSTALL_BUILD:-build/test}
if [ ! -x "$BUILD/host/kelpix" ]; then
  cmake -S "$ROOT" -B "$BUILD" >/dev/null
  cmake --build "$BUILD" -j "$(nproc 2>/dev/null || echo 2)"
fi
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT INT TERM
fail() { echo "install: $*" >&2; exit 1; }

PREFIX=$WORK/prefix
cmake --install "$BUILD" --prefix "$PREFIX" >"$WORK/install.log" || { cat "$WORK/install.log"; fail "cmake --install failed"; }
LIBDIR=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:[A-Z]*=//p' "$BUILD/CMakeCache.txt")
for f in bin/kelpix "$LIBDIR/kelpix/kelpix.so" "$LIBDIR/kelpix/libkelpix_platform_base.so" \
         "$LIBDIR/kelpix/kelpix-cmd-control.so" "$LIBDIR/kelpix/kelpix-cmd-serve.so" "$LIBDIR/kelpix/kelpix-cmd-melody.so" \
         share/man/man1/kelpix.1.gz share/bash-completion/completions/kelpix \
         share/doc/kelpix/LICENSE share/doc/kelpix/CHANGELOG.md \
         include/kelpix/pitch/track_f0.h include/kelpix/pitch/compare_f0.h \
         "$LIBDIR/libkelpix-pitch.so.1" "$LIBDIR/pkgconfig/kelpix-pitch.pc" \
         "$LIBDIR/cmake/KelpixPitch/KelpixPitchConfig.cmake"; do
  [ -e "$PREFIX/$f" ] || fail "$f is not installed"
done
# The install does not leak build-tree paths into what it installs.
grep -rlF "$(cd "$BUILD" && pwd)" "$PREFIX/$LIBDIR/pkgconfig" "$PREFIX/$LIBDIR/cmake" && fail "build-tree paths in the installed package files"
timeout 60 "$PREFIX/bin/kelpix" --version >/dev/null || fail "the installed kelpix does not run"
# Each part is found from the installed program.
for c in melody serve register; do
  timeout 60 "$PREFIX/bin/kelpix" $c --help >/dev/null || fail "the installed kelpix cannot run $c"
done
sh tests/install/example.sh "$PREFIX"

sh tests/install/package.sh "$BUILD"
