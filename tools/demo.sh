#!/usr/bin/env bash
# The demonstration: the station with the simulated card reader, its control window, a sample
# person's video as the camera, and the reference service with a reply waiting. Lay that person's
# card down for a pass; any other card ends in a time-out and a fail.
# The videos are made from card photos, pictures moved in front of the camera: the head-turn check
# refuses them, so the demonstration runs with the check off. DEMO_ATTACK=1 runs it with the check
# on: the same video is then what it is, the card's photo held up to the camera, and is refused.
# Usage: tools/demo.sh PROGRAM_FOLDER   (DEMO_PERSON=ke-lin by default)
set -euo pipefail
bin=$(cd "$1" && pwd)
person=${DEMO_PERSON:-ke-lin}
cd "$bin"
[ -f "demo/$person.avi" ] || { echo "no demo video demo/$person.avi; build first" >&2; exit 1; }

ini=quorvant.ini
# Sets KEY in SECTION of the settings file, or removes it when VALUE is empty.
set_ini() { # section key value
    local tmp
    tmp=$(mktemp)
    [ -f "$ini" ] || : >"$ini"
    awk -v want="$1" -v key="$2" -v value="$3" '
        BEGIN { done = 0 }
        /^\[/ { if (section == want && !done && value != "") { print key "=" value; done = 1 }
                section = substr($0, 2, index($0, "]") - 2) }
        section == want && index($0, key "=") == 1 { if (value != "" && !done) { print key "=" value; done = 1 }; next }
        { print }
        END { if (!done && value != "") { if (section != want) print "[" want "]"; print key "=" value } }
    ' "$ini" | tr -d '\r' | sed 's/$/\r/' >"$tmp"
    mv "$tmp" "$ini"
}
get_ini() { # section key
    [ -f "$ini" ] || return 0
    tr -d '\r' <"$ini" | awk -v want="$1" -v key="$2" '
        /^\[/ { section = substr($0, 2, index($0, "]") - 2); next }
        section == want && index($0, key "=") == 1 { print substr($0, length(key) + 2); exit }'
}

# The service, with the demonstration's offers and a reply waiting for this station (the service
# remembers acknowledged replies across runs: forgotten here).
mkdir -p service-demo/files
rm -f service-demo/acknowledged.json
service_log=$(mktemp)
gui="" service="" old_url=$(get_ini SERVICE URL) old_pubkey=$(get_ini SERVICE UPDATE_PUBKEY) old_liveness=$(get_ini SYSTEM LIVENESS)
restore() { set_ini DEVICES CAMERA ""; set_ini SERVICE URL "$old_url"; set_ini SERVICE UPDATE_PUBKEY "$old_pubkey"; set_ini SYSTEM LIVENESS "$old_liveness"; }
trap 'kill $gui $service 2>/dev/null || true; restore; rm -f "$service_log"' EXIT
port=8765
./quorvant-service --port $port --config service-demo/config.json >"$service_log" 2>&1 &
service=$!
for _ in $(seq 50); do grep -q '^listening on' "$service_log" && break; kill -0 $service 2>/dev/null || break; sleep 0.1; done
if ! grep -q '^listening on' "$service_log"; then
    echo "port $port is taken; the demonstration's service listens on a free port instead" >&2
    ./quorvant-service --port 0 --config service-demo/config.json >"$service_log" 2>&1 &
    service=$!
    for _ in $(seq 50); do grep -q '^listening on' "$service_log" && break; sleep 0.1; done
fi
address=$(sed -n 's/^listening on //p' "$service_log" | head -1)
set_ini SERVICE URL "http://$address"
# The offered archives live on this service, whichever port it took (the config is read again at
# every request).
if [ "$address" != "127.0.0.1:8765" ]; then
    sed -i "s#http://127.0.0.1:8765/#http://$address/#g" service-demo/config.json
    trap 'kill $gui $service 2>/dev/null || true; restore; sed -i "s#http://$address/#http://127.0.0.1:8765/#g" service-demo/config.json; rm -f "$service_log"' EXIT
fi
echo "Service: http://$address, requests logged in $bin/service-demo/requests.jsonl"
# The demo's archives are signed with the demo key, whose private half is public: the station
# trusts it for this run only.
[ -s service-demo/demo-update-key.pub ] || { echo "no service-demo/demo-update-key.pub; build first" >&2; exit 1; }
set_ini SERVICE UPDATE_PUBKEY "$(tr -d '\r\n' <service-demo/demo-update-key.pub)"

set_ini DEVICES CAMERA "demo/$person.avi"
./reader-sim plug >/dev/null
./reader-sim remove >/dev/null
./reader-sim gui &
gui=$!
if [ "${DEMO_ATTACK:-0}" = 1 ]; then
    set_ini SYSTEM LIVENESS 1
    echo "Camera: demo/$person.avi, the card's photo held up to the camera; head-turn check on."
    echo "Lay the card '$person' down: the photo matches, the station asks for a head turn and"
    echo "refuses the picture (活体检测未通过)."
else
    set_ini SYSTEM LIVENESS 0
    echo "Camera: demo/$person.avi. Lay the card '$person' down in the reader window for a pass."
    echo "(Head-turn check off for the demonstration: its video is a picture, not a live person.)"
fi
./quorvant
