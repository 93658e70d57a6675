#!/bin/bash
# Screenshots for the user guide: a card that times out (fail.png) and the help window showing
# the guide (help.png). Needs a build, openbox, xdotool and ImageMagick; run under
#   xvfb-run -a -s "-screen 0 1280x1024x24" tools/screenshot-guide.sh
# Writes docs/screenshots/fail.png and docs/screenshots/help.png; the station runs in build/bin
# with the demo camera, which adds one FAIL row to build/bin/ficdata.dat.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=$root/docs/screenshots
cd "$root/build/bin"
[ -f demo/ke-lin.avi ] && [ -f help.pdf ] || { echo "build first" >&2; exit 1; }

work=$(mktemp -d)
export SDTAPI_SIM_DIR=$work/sim
export XDG_RUNTIME_DIR=$work/run
mkdir -p "$XDG_RUNTIME_DIR"
ini=quorvant.ini
[ -f $ini ] && cp $ini "$work/ini.saved"
restore() {
    [ -n "${station:-}" ] && kill -TERM "$station" 2>/dev/null && wait "$station" || true
    [ -n "${wm:-}" ] && kill "$wm" 2>/dev/null || true
    if [ -f "$work/ini.saved" ]; then cp "$work/ini.saved" $ini; else rm -f $ini; fi
    rm -rf "$work"
}
trap restore EXIT
printf '[DEVICES]\r\nCAMERA=demo/ke-lin.avi\r\n' >$ini

openbox >/dev/null 2>&1 &
wm=$!
sleep 1
./reader-sim plug >/dev/null
./reader-sim remove >/dev/null
./quorvant 2>"${STATION_LOG:-$work/station.log}" &
station=$!
sleep 7
main=$(xdotool search --onlyvisible --name 'V1\.0' | head -1)
xdotool windowsize "$main" 1264 920
xdotool windowmove "$main" 0 0
sleep 1

# Another person's card in front of ke-lin's face: no match, the attempt times out.
./reader-sim place he-peilan >/dev/null
sleep 8
import -window "$main" "$out/fail.png"
./reader-sim remove >/dev/null
sleep 1

# The context menu's first item opens the guide.
xdotool mousemove --window "$main" 400 400 click 3
sleep 0.7
xdotool key Down Return
# The runtime renders the guide's pages a while after the viewer itself is up.
sleep 20
help=$(xdotool search --onlyvisible --name '^使用说明$' | head -1)
import -window "$help" "$out/help.png"
xdotool key --window "$help" Escape
sleep 1
echo "written: $out/fail.png $out/help.png"
