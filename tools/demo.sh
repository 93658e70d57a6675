#!/usr/bin/env bash
# The demonstration: the station with the simulated card reader, its control window, and a
# sample person's video as the camera. Lay that person's card down for a pass; any other card
# ends in a time-out and a fail.
# Usage: tools/demo.sh PROGRAM_FOLDER   (DEMO_PERSON=ke-lin by default)
set -euo pipefail
bin=$(cd "$1" && pwd)
person=${DEMO_PERSON:-ke-lin}
cd "$bin"
[ -f "demo/$person.avi" ] || { echo "no demo video demo/$person.avi; build first" >&2; exit 1; }

ini=quorvant.ini
set_camera() { # value, or empty to remove the key
    local tmp
    tmp=$(mktemp)
    [ -f "$ini" ] || : >"$ini"
    awk -v value="$1" '
        BEGIN { done = 0 }
        /^\[/ { if (section == "DEVICES" && !done && value != "") { print "CAMERA=" value; done = 1 }
                section = substr($0, 2, index($0, "]") - 2) }
        section == "DEVICES" && /^CAMERA=/ { if (value != "" && !done) { print "CAMERA=" value; done = 1 }; next }
        { print }
        END { if (!done && value != "") { if (section != "DEVICES") print "[DEVICES]"; print "CAMERA=" value } }
    ' "$ini" | tr -d '\r' | sed 's/$/\r/' >"$tmp"
    mv "$tmp" "$ini"
}

set_camera "demo/$person.avi"
./reader-sim plug >/dev/null
./reader-sim remove >/dev/null
./reader-sim gui &
gui=$!
trap 'kill $gui 2>/dev/null || true; set_camera ""' EXIT
echo "Camera: demo/$person.avi. Lay the card '$person' down in the reader window for a pass."
./quorvant
