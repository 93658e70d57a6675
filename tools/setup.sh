#!/usr/bin/env bash
# Installs what the station needs (Debian packages, npm packages), then configures and builds.
# Usage: tools/setup.sh BUILD_DIR [extra cmake arguments...]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
builddir=$1
shift

mapfile -t wanted < <(grep -vE '^[[:space:]]*(#|$)' "$root/tools/debian-packages.txt")
missing=()
for p in "${wanted[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# Node.js may come from elsewhere than Debian; only a machine without npm gets Debian's.
if [ -f "$root/package.json" ] && ! command -v npm >/dev/null; then
    missing+=(nodejs npm)
fi
if ((${#missing[@]})); then
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo=sudo
    echo "== installing: ${missing[*]}"
    $sudo apt-get update -q
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

if [ -f "$root/package.json" ]; then
    if ! (cd "$root" && npm ls --omit=dev >/dev/null 2>&1); then
        echo "== installing npm packages"
        (cd "$root" && npm ci --no-audit --no-fund)
    fi
fi

cmake -S "$root" -B "$builddir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
cmake --build "$builddir"
