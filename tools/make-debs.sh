#!/usr/bin/env bash
# Builds the Debian packages of the committed tree, the Debian way (debhelper,
# dpkg-buildpackage -b), in a clean export of HEAD, and checks them with lintian.
# Usage: tools/make-debs.sh OUTPUT_FOLDER
# Writes the .deb files, the .changes and .buildinfo into OUTPUT_FOLDER; exits non-zero, saying
# why, when the build or lintian fails (errors; warnings are printed). Uses ccache when present.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
[ $# = 1 ] || { echo "usage: $0 OUTPUT_FOLDER" >&2; exit 2; }
mkdir -p "$1"
out=$(cd "$1" && pwd)

fail() { echo "make-debs: $*" >&2; exit 1; }
for tool in dpkg-buildpackage dh lintian git; do
    command -v $tool >/dev/null || fail "$tool missing; install the packages of tools/debian-packages.txt (tools/setup.sh does)"
done
"$root/tools/debian-build-depends.sh" --check || fail "debian/control out of date"
# One version: the program's project(VERSION) and the package's.
program_version=$(sed -n 's/^project(quorvant VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
package_version=$(cd "$root" && dpkg-parsechangelog -S Version)
[ "${package_version%%[-+~]*}" = "$program_version" ] ||
    fail "debian/changelog's version $package_version is not the program's $program_version"
git -C "$root" diff --quiet HEAD -- || echo "make-debs: note: uncommitted changes are not built (HEAD is)" >&2

# A fixed place, so that compiler caches find the same paths again; one build at a time.
work=${TMPDIR:-/tmp}/quorvant-make-debs-$(id -u)
mkdir -p "$work"
exec 9>"$work.lock"
flock -n 9 || fail "another make-debs runs ($work.lock)"
rm -rf "${work:?}"/*
trap 'rm -rf "${work:?}"/*' EXIT
src=$work/quorvant-$package_version
mkdir "$src"
git -C "$root" archive HEAD | tar -x -C "$src"
# The engine compiles in model weights from the npm packages; the build itself fetches nothing.
if (cd "$root" && npm ls --omit=dev >/dev/null 2>&1); then
    cp -al "$root/node_modules" "$src/node_modules" 2>/dev/null || cp -a "$root/node_modules" "$src/node_modules"
else
    (cd "$src" && npm ci --no-audit --no-fund) || fail "npm ci failed"
fi

if command -v ccache >/dev/null; then
    export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
fi
export DEB_BUILD_OPTIONS="parallel=$(nproc) nocheck ${DEB_BUILD_OPTIONS:-}"
echo "== dpkg-buildpackage -b (quorvant $package_version)"
(cd "$src" && dpkg-buildpackage -b -us -uc) >"$work/build.log" 2>&1 || {
    tail -n 60 "$work/build.log" >&2
    fail "dpkg-buildpackage failed (last lines above)"
}
changes=$(ls "$work"/quorvant_*.changes)
for f in $(sed -n '/^Files:/,$ s/^ [0-9a-f]\{32\} [0-9]* [^ ]* [^ ]* //p' "$changes") \
         "$(basename "$changes")"; do
    mv "$work/$f" "$out/"
done
echo "== lintian"
# Errors fail the build; warnings are listed and explained in the README.
lintian --fail-on error --no-tag-display-limit "$out/$(basename "$changes")" ||
    fail "lintian found errors (above)"
ls -l "$out"
