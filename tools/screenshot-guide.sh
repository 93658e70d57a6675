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
[ -f demo/ke-lin.avi ] && [ -f help.pdf ] && [ -x quorvant-service ] || { echo "build first" >&2; exit 1; }

work=$(mktemp -d)
export SDTAPI_SIM_DIR=$work/sim
export XDG_RUNTIME_DIR=$work/run
mkdir -p "$XDG_RUNTIME_DIR"
ini=quorvant.ini
[ -f $ini ] && cp $ini "$work/ini.saved"
restore() {
    [ -n "${station:-}" ] && kill -TERM "$station" 2>/dev/null && wait "$station" || true
    [ -n "${service:-}" ] && kill "$service" 2>/dev/null || true
    [ -n "${wm:-}" ] && kill "$wm" 2>/dev/null || true
    if [ -f "$work/ini.saved" ]; then cp "$work/ini.saved" $ini; else rm -f $ini; fi
    rm -rf "$work"
}
trap restore EXIT
# The demonstration's service without a waiting reply, so no box comes up after the start.
sed 's/"adv_reply": *"[^"]*"/"adv_reply": ""/' service-demo/config.json >"$work/config.json"
./quorvant-service --port 0 --config "$work/config.json" >"$work/service.txt" &
service=$!
for _ in $(seq 50); do grep -q '^listening on' "$work/service.txt" && break; sleep 0.1; done
address=$(sed -n 's/^listening on //p' "$work/service.txt")
printf '[DEVICES]\r\nCAMERA=demo/ke-lin.avi\r\n[SERVICE]\r\nURL=http://%s\r\n' "$address" >$ini

openbox >/dev/null 2>&1 &
wm=$!
sleep 1
./reader-sim plug >/dev/null
./reader-sim remove >/dev/null
./quorvant 2>"${STATION_LOG:-$work/station.log}" &
station=$!
main=""
for _ in $(seq 100); do
    main=$(xdotool search --onlyvisible --name 'V1\.0' 2>/dev/null | head -1) || true
    [ -n "$main" ] && break
    sleep 0.3
done
[ -n "$main" ] || { echo "no main window" >&2; exit 1; }
sleep 3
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
help=""
for _ in $(seq 50); do
    help=$(xdotool search --onlyvisible --name '^使用说明$' 2>/dev/null | head -1) || true
    [ -n "$help" ] && break
    sleep 0.3
done
[ -n "$help" ] || { echo "no help window" >&2; exit 1; }
# The viewer's toolbar comes up at once, but its PDF plugin paints the pages only seconds later
# (15-20 s on a loaded build machine): wait until the first page and its thumbnail are white.
shot=$work/help.png
painted=""
for _ in $(seq 120); do
    sleep 1
    import -window "$help" "$shot"
    page=$(convert "$shot" -crop 300x150+400+120 +repage -format '%[fx:mean]' info:)
    thumb=$(convert "$shot" -crop 80x100+100+100 +repage -format '%[fx:mean]' info:)
    if awk -v p="$page" -v t="$thumb" 'BEGIN { exit !(p > 0.85 && t > 0.6) }'; then
        painted=yes
        break
    fi
done
[ -n "$painted" ] || { echo "the help window never painted the guide's pages" >&2; exit 1; }
sleep 2
import -window "$help" "$out/help.png"
xdotool key --window "$help" Escape
sleep 1
echo "written: $out/fail.png $out/help.png"
