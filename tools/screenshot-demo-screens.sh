#!/bin/bash
# The demonstration as a newcomer first sees it on the screen it is given: the whole station
# window (title bar and status bar included, scaled down on a small screen) and the simulated
# reader's control window beside it. Run after a build, once per screen size, on a display of
# its own, e.g.:
#   xvfb-run -a -s "-screen 0 1366x768x24" tools/screenshot-demo-screens.sh
# Writes docs/screenshots/demo-WxH.png. Needs openbox, xdotool and ImageMagick; the program
# folder's records file and settings are set aside for the run and put back afterwards.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=$root/build/bin
cd "$bin"
[ -f demo/ke-lin.avi ] || { echo "build first" >&2; exit 1; }
size=$(xdpyinfo | sed -n 's/^ *dimensions: *\([0-9]*x[0-9]*\) .*/\1/p')

work=$(mktemp -d)
export SDTAPI_SIM_DIR=$work/sim
export XDG_RUNTIME_DIR=$work/run
mkdir -p "$XDG_RUNTIME_DIR" "$work/keep"
for f in ficdata.dat quorvant.ini; do [ -f "$f" ] && mv "$f" "$work/keep/"; done
demo="" wm=""
cleanup() {
    # The station ends as at a logout; the demonstration then stops its own helpers.
    if [ -n "$demo" ]; then
        station=$(pgrep -P "$demo" -x quorvant || true)
        [ -n "$station" ] && kill -TERM "$station"
        wait "$demo" 2>/dev/null || true
    fi
    [ -n "$wm" ] && kill "$wm" 2>/dev/null || true
    rm -f ficdata.dat quorvant.ini
    for f in "$work/keep"/*; do [ -e "$f" ] && mv "$f" .; done
    rm -rf "$work"
}
trap cleanup EXIT

openbox --sm-disable >/dev/null 2>&1 &
wm=$!
sleep 1
. "$root/tools/lib/x11-windows.sh"
"$root/tools/demo.sh" "$bin" >"$work/demo.log" 2>&1 &
demo=$!
# The first start's boxes and the service's waiting reply, answered as the operator does.
answer() { while box=$(waitfor '^提示' "$1"); do xdotool windowactivate --sync "$box" key Return; sleep 0.5; done; }
for _ in $(seq 40); do
    answer 1
    [ -n "$(window '^人证合一 核验系统V1.0$')" ] && break
done
answer 3
sleep 3
import -window root "$root/docs/screenshots/demo-$size.png"
echo "demo-$size.png"
