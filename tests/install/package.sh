#!/bin/sh
# Builds the Debian packages of a built tree (cpack -G DEB), checks their
# dependencies, extracts them into a throwaway root (dpkg -x) and runs the
# packaged kelpix from there: --version, register (it must find the module
# under its own root) and score, which must give what the built kelpix gives.
# Then builds the pitch library's example against the extracted -dev package.
#   sh tests/install/package.sh BUILD_DIR
set -e
BUILD=$(cd "$1" && pwd)
SRC=$(cd "$(dirname "$0")/../.." && pwd)
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT INT TERM
fail() { echo "package: $*" >&2; exit 1; }
# Every program run here gets a deadline, so that a fault cannot hang the suite.
T="timeout 60"

(cd "$BUILD" && timeout 900 cpack -G DEB -B "$WORK/debs" >"$WORK/cpack.log" 2>&1) || { cat "$WORK/cpack.log"; fail "cpack failed"; }
deb() { ls "$WORK/debs/$1"_*.deb 2>/dev/null | head -n 1; }
KELPIX_DEB=$(deb kelpix); LIB_DEB=$(deb libkelpix-pitch1); DEV_DEB=$(deb libkelpix-pitch-dev)
for d in "$KELPIX_DEB" "$LIB_DEB" "$DEV_DEB"; do [ -n "$d" ] || { ls "$WORK/debs"; fail "a package is missing"; }; done
VERSION=$(dpkg-deb -f "$KELPIX_DEB" Version)

# Dependencies: dpkg-shlibdeps read the program, the module and the private
# platform libraries (sound, HTTP, PNG come only through those).
DEPENDS=$(dpkg-deb -f "$KELPIX_DEB" Depends)
echo "$DEPENDS" | tr ',' '\n' | sed 's/^ *//; s/ .*//' >"$WORK/depends"
for p in libc6 libstdc++6 libasound2 libcurl4 libpng16-16; do
  grep -Fqx "$p" "$WORK/depends" || fail "kelpix does not depend on $p: $DEPENDS"
done
grep -q kelpix "$WORK/depends" && fail "kelpix depends on its own libraries: $DEPENDS"
# The licence file gives the notices of every library the binaries link.
while read -r p; do
  grep -Fqw "$p" "$SRC/LICENSE" || fail "LICENSE names no licence for $p, which kelpix links"
done <"$WORK/depends"
dpkg-deb -f "$DEV_DEB" Depends | grep -Fqx "libkelpix-pitch1 (= $VERSION)" ||
  fail "libkelpix-pitch-dev does not depend on libkelpix-pitch1 (= $VERSION)"
dpkg-deb -I "$LIB_DEB" shlibs | grep -q '^libkelpix-pitch 1 libkelpix-pitch1 ' || fail "libkelpix-pitch1 has no shlibs entry"

ROOT=$WORK/root
for d in "$KELPIX_DEB" "$LIB_DEB" "$DEV_DEB"; do dpkg -x "$d" "$ROOT"; done
for f in usr/bin/kelpix usr/share/man/man1/kelpix.1.gz usr/share/bash-completion/completions/kelpix \
         usr/share/doc/kelpix/LICENSE; do
  [ -e "$ROOT/$f" ] || fail "$f is not in the packages"
done
gzip -t "$ROOT/usr/share/man/man1/kelpix.1.gz"
KELPIX=$ROOT/usr/bin/kelpix
unset LD_LIBRARY_PATH

# The run path finds the platform libraries beside the packaged module.
ldd "$KELPIX" >"$WORK/ldd"
grep -q 'not found' "$WORK/ldd" && { cat "$WORK/ldd"; fail "libraries not found"; }
grep 'libkelpix_platform' "$WORK/ldd" | grep -v "=> $ROOT/" && fail "platform libraries from outside the root"

$T "$KELPIX" --version | grep -Fqx "kelpix ${VERSION%-*}" || fail "kelpix --version: $($T "$KELPIX" --version)"

# Registration takes the packaged module, not the build tree's.
KELPIX_REGISTRY=$WORK/registry $T "$KELPIX" register >"$WORK/register.out" 2>&1 || { cat "$WORK/register.out"; fail "register failed"; }
MODULE=$(find "$ROOT/usr/lib" -name kelpix.so | head -n 1)
[ -n "$MODULE" ] || fail "no kelpix.so in the package"
grep -Fqx "@=$MODULE" "$WORK/registry" || { cat "$WORK/register.out"; fail "the packaged module was not registered"; }

sh "$SRC/scripts/example.sh" "$WORK/example" >/dev/null
E=$WORK/example
[ "$($T "$KELPIX" score "$E/reference.wav" "$E/reference.wav" 2>/dev/null | tail -n 1)" = 98.775 ] ||
  fail "the packaged kelpix score of a file against itself is not 98.775"
for other in attempt question; do
  got=$($T "$KELPIX" score "$E/reference.wav" "$E/$other.wav" 2>/dev/null | tail -n 1)
  want=$($T "$BUILD/host/kelpix" score "$E/reference.wav" "$E/$other.wav" 2>/dev/null | tail -n 1)
  [ -n "$got" ] && [ "$got" = "$want" ] || fail "packaged score of $other.wav is '$got', the build's '$want'"
done

sh "$SRC/tests/install/example.sh" "$ROOT/usr" >/dev/null
echo "packages ($(cd "$WORK/debs" && ls ./*.deb | tr '\n' ' ')) install and run; kelpix depends on: $DEPENDS"
