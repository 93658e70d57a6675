#!/bin/bash
# What the operator sees, under a window manager: the first-start box above the splash, a pass
# and a time-out at the default window size, the context menu, the records page and a box with
# its Chinese buttons. Run after a build, on a display of its own:
#   xvfb-run -a -s "-screen 0 1280x1024x24" tools/screenshot-operator.sh
# Needs openbox, xdotool and ImageMagick. Writes docs/screenshots/operator-*.png. The program
# folder's records file is set aside for the run (a first start) and put back afterwards.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=$root/docs/screenshots
bin=$root/build/bin
cd "$bin"

export SDTAPI_SIM_DIR=$(mktemp -d)
export XDG_RUNTIME_DIR=$(mktemp -d)
keep=$(mktemp -d)
for f in ficdata.dat quorvant.ini; do [ -f "$f" ] && mv "$f" "$keep/"; done
printf '[SYSTEM]\r\nMODE=0\r\nSENSE=0.82\r\nSOUND=0\r\n[DEVICES]\r\nCAMERA=demo/ke-lin.avi\r\n' >quorvant.ini

openbox --sm-disable &
wm=$!
station=
cleanup() {
    [ -n "$station" ] && kill -TERM "$station" 2>/dev/null && wait "$station" 2>/dev/null
    kill "$wm" 2>/dev/null || true
    rm -f ficdata.dat quorvant.ini
    for f in "$keep"/*; do [ -e "$f" ] && mv "$f" .; done
    rm -rf "$keep" "$SDTAPI_SIM_DIR"
}
trap cleanup EXIT
sleep 1
shot() { import -window root "$out/operator-$1.png"; echo "operator-$1.png"; }
. "$root/tools/lib/x11-windows.sh"
answer() { xdotool windowactivate --sync "$1" key Return; sleep 0.5; }

./reader-sim plug >/dev/null
./reader-sim remove >/dev/null
./quorvant 2>/tmp/operator-shots.log &
station=$!

box=$(waitfor '^提示信息$' 10)
sleep 0.3
shot startup-box
answer "$box"
# Any further start-up box goes the same way.
while box=$(waitfor '^提示' 2); do answer "$box"; done
main=$(waitfor '^人证合一 核验系统V1.0$' 10)
sleep 1.5

./reader-sim place ke-lin >/dev/null
sleep 4
shot pass
./reader-sim remove >/dev/null
sleep 1.5
./reader-sim place he-peilan >/dev/null
sleep 8
shot timeout
./reader-sim remove >/dev/null
sleep 1

xdotool mousemove --window "$main" 300 300 click 3
sleep 0.7
shot menu
xdotool key Escape
sleep 0.3
# The state pane at the status bar's left end (client coordinates of the 1200 x 780 window).
xdotool mousemove --window "$main" 40 767 click 1
sleep 1.5
# The first row: the pass, with the longest address of the sample cards.
xdotool mousemove --window "$main" 200 40 click 1
sleep 0.7
shot records
# "关闭系统", the menu's last item, asks the exit question.
xdotool mousemove --window "$main" 300 300 click 3
sleep 0.5
xdotool key Up Return
question=$(waitfor '^提示信息$' 5)
sleep 0.3
shot box-buttons
answer "$question" # No, the default
