#!/bin/bash
# Screenshots of "人工核验" after a refusal (needs xdotool, openbox and ImageMagick); run after a
# build under
#   xvfb-run -a -s "-screen 0 1280x1024x24" tools/screenshot-review.sh [NAME]
# The demo camera plays one person while the card of another lies on the simulated reader: the
# attempt times out, the card panel offers the review, and the dialog is opened. Writes
# /tmp/NAME-station.png and /tmp/NAME-dialog.png (NAME: review). The settings file of build/bin is
# put back afterwards; the records go to a working folder of the run's own.
set -euo pipefail
name=${1:-review}
cd "$(dirname "$0")/../build/bin"
work=$(mktemp -d)
station="" wm=""
[ -f quorvant.ini ] && cp quorvant.ini "$work/saved.ini"
restore() {
    if [ -n "$station" ]; then
        kill "$station" 2>/dev/null || true
        for _ in $(seq 50); do kill -0 "$station" 2>/dev/null || break; sleep 0.1; done
        kill -9 "$station" 2>/dev/null || true
        wait "$station" 2>/dev/null || true
    fi
    [ -n "$wm" ] && kill "$wm" 2>/dev/null || true
    rm -f quorvant.ini
    [ -f "$work/saved.ini" ] && cp "$work/saved.ini" quorvant.ini
    rm -rf "$work"
}
trap restore EXIT
openbox >/dev/null 2>&1 &
wm=$!
printf '[SYSTEM]\r\nMODE=0\r\nSENSE=0.82\r\nSOUND=0\r\nLIVENESS=0\r\nREVIEW=1\r\n[DEVICES]\r\nCAMERA=%s\r\n' \
    "$PWD/demo/ke-lin.avi" >quorvant.ini
mkdir "$work/data"
ln -s "$PWD"/libquorvant_*.so "$work/data/"
export SDTAPI_SIM_DIR="$work/sim"
./reader-sim remove >/dev/null
./quorvant --data-dir "$work/data" 2>"$work/station.log" &
station=$!
win=""
for _ in $(seq 100); do
    box=$(xdotool search --onlyvisible --name '^(提示|错误)' 2>/dev/null | head -1) || true
    if [ -n "$box" ]; then
        xdotool windowactivate --sync "$box" key Return || true
    else
        win=$(xdotool search --onlyvisible --name '人证合一' 2>/dev/null | head -1) || true
        [ -n "$win" ] && break
    fi
    sleep 0.3
done
[ -n "$win" ] || { echo "no main window" >&2; cat "$work/station.log" >&2; exit 1; }
sleep 2
./reader-sim place he-peilan >/dev/null
# The attempt times out after 10 card ticks (about 5 s).
for _ in $(seq 40); do
    grep -q "ended: timed out" "$work/station.log" && break
    sleep 0.5
done
sleep 1
import -window root "/tmp/$name-station.png"
eval "$(xdotool getwindowgeometry --shell "$win")"
echo "window at $X,$Y ${WIDTH}x$HEIGHT" >&2
xdotool mousemove --window "$win" $((WIDTH - 63)) $((HEIGHT - ${REVIEW_BUTTON_FROM_BOTTOM:-60})) click 1
sleep 1.5
import -window root "/tmp/$name-dialog.png"
