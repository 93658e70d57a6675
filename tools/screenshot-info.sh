#!/bin/bash
# Screenshot of the system information dialog with the station online (needs xdotool, openbox
# and ImageMagick); run after a build under
#   xvfb-run -a -s "-screen 0 1280x1024x24" tools/screenshot-info.sh
# Writes /tmp/info.png. The settings file of build/bin is put back afterwards.
set -euo pipefail
. "$(dirname "$0")/lib/x11-windows.sh"
cd "$(dirname "$0")/../build/bin"
work=$(mktemp -d)
trap 'kill $station $service $wm 2>/dev/null || true; rm -rf "$work"' EXIT
station="" service=""
openbox >/dev/null 2>&1 &
wm=$!
# The demonstration's offers without a waiting reply, so the dialog opens at once.
sed 's/"adv_reply": *"[^"]*"/"adv_reply": ""/' service-demo/config.json >"$work/config.json"
./quorvant-service --port 0 --config "$work/config.json" >"$work/service.txt" &
service=$!
sleep 0.5
address=$(sed -n 's/^listening on //p' "$work/service.txt")
[ -f quorvant.ini ] && cp quorvant.ini "$work/saved.ini"
# The station writes its settings file as it ends: put the saved one back only after it has.
restore() {
    stopstation "$station"
    kill $service $wm 2>/dev/null || true
    rm -f quorvant.ini
    [ -f "$work/saved.ini" ] && cp "$work/saved.ini" quorvant.ini
    rm -rf "$work"
}
trap restore EXIT
printf '[SYSTEM]\r\nMODE=0\r\nSENSE=0.82\r\nSOUND=1\r\nLIVENESS=1\r\n[SERVICE]\r\nURL=http://%s\r\n' "$address" >quorvant.ini
SDTAPI_SIM_DIR="$work/sim" ./quorvant 2>"$work/station.log" &
station=$!
# Dismiss the start-up boxes (no reader or camera here) until the main window is up.
win=$(mainwindow 100) || { echo "no main window" >&2; exit 1; }
sleep 1
eval "$(xdotool getwindowgeometry --shell "$win")"
echo "window $win $(xdotool getwindowname "$win") at $X,$Y ${WIDTH}x$HEIGHT" >&2
xdotool mousemove --window "$win" $((WIDTH - 150 - 95)) $((HEIGHT - 13)) click 1
sleep 1.5
import -window root /tmp/info.png
