#!/usr/bin/env bash
# The Debian source package's Build-Depends are the packages of tools/debian-packages.txt (what
# the station needs to build and test), without build-essential, which every build has, and
# debhelper, which debhelper-compat names.
#   tools/debian-build-depends.sh           prints the field as debian/control holds it
#   tools/debian-build-depends.sh --check   fails, showing the difference, when debian/control
#                                           disagrees with the list
#   tools/debian-build-depends.sh --write   rewrites the field in debian/control from the list
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
control=$root/debian/control

field() {
    echo "Build-Depends: debhelper-compat (= 13),"
    grep -vE '^[[:space:]]*(#|$)' "$root/tools/debian-packages.txt" | grep -vxE 'build-essential|debhelper' |
        sed 's/^/ /; s/$/,/'
}
# The field as it stands in debian/control: from its first line to the next field.
current() {
    awk '/^Build-Depends:/ { on = 1; print; next }
         on && /^[^ #]/ { exit }
         on && /^ / { print }' "$control"
}

case "${1:-}" in
    "") field ;;
    --check)
        if ! diff <(current) <(field) >/dev/null; then
            echo "debian/control's Build-Depends differ from tools/debian-packages.txt" >&2
            echo "(< debian/control, > the list); run tools/debian-build-depends.sh --write:" >&2
            diff <(current) <(field) >&2 || true
            exit 1
        fi ;;
    --write)
        tmp=$(mktemp)
        awk -v new="$(field)" '/^Build-Depends:/ { print new; skip = 1; next }
             skip && /^ / { next }
             { skip = 0; print }' "$control" >"$tmp"
        cat "$tmp" >"$control"
        rm -f "$tmp" ;;
    *) echo "usage: $0 [--check | --write]" >&2; exit 2 ;;
esac
