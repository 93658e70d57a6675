#!/bin/bash
# Screenshots of what the operator sees at the station's default size (1200 x 780) on a
# 1280 x 1024 screen: the idle station (idle.png), the records page with every control in sight
# (records.png), the help window centred over the station with its Chinese menu open
# (help-menu.png) and the guide's page (help.png), and the export's file dialog in Chinese
# (file-dialog.png). Run after a build, on a display of its own:
#   xvfb-run -a -s "-screen 0 1280x1024x24" tools/screenshot-screens.sh
# Needs openbox, xdotool and ImageMagick. The program folder's records file and settings are set
# aside for the run and put back afterwards; the records shown are the sample rows of
# records-fixture.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=$root/docs/screenshots
bin=$root/build/bin
cd "$bin"
[ -f demo/ke-lin.avi ] && [ -f help.pdf ] && [ -x quorvant-service ] && [ -x records-fixture ] ||
    { echo "build first, with the maintainer tools: cmake -S . -B build -DQV_BUILD_TOOLS=ON" >&2; exit 1; }

work=$(mktemp -d)
export SDTAPI_SIM_DIR=$work/sim
export XDG_RUNTIME_DIR=$work/run
mkdir -p "$XDG_RUNTIME_DIR"
keep=$work/keep
mkdir -p "$keep"
for f in ficdata.dat quorvant.ini; do [ -f "$f" ] && mv "$f" "$keep/"; done
station="" service="" wm=""
cleanup() {
    [ -n "$station" ] && kill -TERM "$station" 2>/dev/null && wait "$station" 2>/dev/null
    [ -n "$service" ] && kill "$service" 2>/dev/null || true
    [ -n "$wm" ] && kill "$wm" 2>/dev/null || true
    rm -f ficdata.dat quorvant.ini
    for f in "$keep"/*; do [ -e "$f" ] && mv "$f" .; done
    rm -rf "$work"
}
trap cleanup EXIT

# The demonstration's service without a waiting reply, so no box comes up after the start.
sed 's/"adv_reply": *"[^"]*"/"adv_reply": ""/' service-demo/config.json >"$work/config.json"
./quorvant-service --port 0 --config "$work/config.json" >"$work/service.txt" &
service=$!
for _ in $(seq 50); do grep -q '^listening on' "$work/service.txt" && break; sleep 0.1; done
address=$(sed -n 's/^listening on //p' "$work/service.txt")
printf '[SYSTEM]\r\nMODE=0\r\nSOUND=0\r\n[DEVICES]\r\nCAMERA=demo/ke-lin.avi\r\n[SERVICE]\r\nURL=http://%s\r\n' \
    "$address" >quorvant.ini
./records-fixture "$work/records" 12 >/dev/null
cp "$work/records/ficdata.dat" .

openbox --sm-disable >/dev/null 2>&1 &
wm=$!
sleep 1
. "$root/tools/lib/x11-windows.sh"
./reader-sim plug >/dev/null
./reader-sim remove >/dev/null
./quorvant 2>"${STATION_LOG:-$work/station.log}" &
station=$!
main=$(waitfor '^人证合一 核验系统V1.0$' 30)
while box=$(waitfor '^提示' 2); do xdotool windowactivate --sync "$box" key Return; sleep 0.5; done
sleep 4 # the video runs, the web runtime has been made at the first idle moment
import -window "$main" "$out/idle.png"
echo "idle.png"

# The help window over the station, its "⋮" menu open (the toolbar's last button).
xdotool mousemove --window "$main" 300 300 click 3
sleep 0.7
xdotool key Down Return
help=$(waitfor '^使用说明$' 20)
sleep 0.5
import -window root "$work/help-opening.png"
painted=""
for _ in $(seq 120); do
    sleep 1
    # The window is made anew when the view arrives (its surface changes): look it up each time.
    help=$(window '^使用说明$') && [ -n "$help" ] || continue
    import -window "$help" "$work/help.png" 2>/dev/null || continue
    page=$(convert "$work/help.png" -crop 300x150+400+220 +repage -format '%[fx:mean]' info:)
    if awk -v p="$page" 'BEGIN { exit !(p > 0.85) }'; then painted=yes; break; fi
done
[ -n "$painted" ] || { echo "the help window never painted the guide's pages" >&2; exit 1; }
sleep 2
import -window "$help" "$out/help.png"
eval "$(xdotool getwindowgeometry --shell "$help")"
xdotool mousemove --window "$help" $((WIDTH - 28)) 28 click 1
sleep 1.5
import -window root "$out/help-menu.png"
echo "help.png help-menu.png"
xdotool key Escape
sleep 0.3
# Closed as the window manager closes it: the guide's view keeps Escape for itself.
xdotool windowactivate --sync "$help" key alt+F4
sleep 1

# The records page: the state pane at the status bar's left end, then the first row.
xdotool mousemove --window "$main" 40 767 click 1
sleep 1.5
xdotool mousemove --window "$main" 200 40 click 1
sleep 0.7
import -window "$main" "$out/records.png"
echo "records.png"

# 导出EXCEL opens the file dialog. The row's long detail text fills the column, so the controls
# sit at its foot: the group of 460 pixels ends at the page's foot (the status bar is 26 high).
width=$(convert "$out/records.png" -format '%w' info:)
height=$(convert "$out/records.png" -format '%h' info:)
xdotool mousemove --window "$main" $((width - 300 + 2 + 8 + 69)) $((height - 26 - 460 + 366 + 15)) click 1
dialog=$(waitfor '导出' 10) || dialog=$(waitfor 'EXCEL' 5)
sleep 1
import -window root "$out/file-dialog.png"
echo "file-dialog.png"
xdotool key --window "$dialog" Escape
sleep 0.5
