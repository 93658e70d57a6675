#!/bin/bash
# Screenshots of "人工核验" after a refusal (needs xdotool, openbox and ImageMagick); run after a
# build under
#   xvfb-run -a -s "-screen 0 1280x1024x24" tools/screenshot-review.sh [NAME]
# The demo camera plays one person while the card of another lies on the simulated reader: the
# attempt times out, the card panel offers the review, the dialog is opened, filled in and
# confirmed, and the records page shows the row. Writes /tmp/NAME-station.png, -dialog.png,
# -filled.png and -records.png (NAME: review). The settings file of build/bin is
# put back afterwards; the records go to a working folder of the run's own.
set -euo pipefail
name=${1:-review}
. "$(dirname "$0")/lib/x11-windows.sh"
cd "$(dirname "$0")/../build/bin"
work=$(mktemp -d)
station="" wm=""
[ -f quorvant.ini ] && cp quorvant.ini "$work/saved.ini"
restore() {
    stopstation "$station"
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
win=$(mainwindow 100) || { echo "no main window" >&2; cat "$work/station.log" >&2; exit 1; }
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
# Decide (通过, the first reason, a name) and confirm, then the records page with the row selected.
dialog=$(window '^人工核验$')
eval "$(xdotool getwindowgeometry --shell "$dialog")"
xdotool type --delay 50 "张三"
for at in "80 $((HEIGHT - 97))" "140 $((HEIGHT - 60))"; do
    # shellcheck disable=SC2086 # x and y
    xdotool mousemove --window "$dialog" $at sleep 0.3 click 1 sleep 0.3
done
sleep 0.5
import -window root "/tmp/$name-filled.png"
xdotool key Return
sleep 1
# The question has the dialog's caption; its default button is 否.
box=$( (xdotool search --onlyvisible --name '^人工核验$' | grep -v "^$dialog\$" | head -1) || true)
[ -n "$box" ] && xdotool windowactivate --sync "$box" key shift+Tab key space
sleep 1
eval "$(xdotool getwindowgeometry --shell "$win")"
xdotool mousemove --window "$win" 50 $((HEIGHT - 13)) click 1
sleep 2
# The detail pane's last lines: scrolled into view.
xdotool mousemove --window "$win" $((WIDTH - 150)) 250 sleep 0.3 click 5 click 5 click 5 click 5
sleep 0.5
import -window root "/tmp/$name-records.png"
