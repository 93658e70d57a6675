#!/bin/bash
# The demonstration's application update on the real program: 系统信息, 更新应用, 确认更新, then
# SIGTERM (as a logout would end it) and the install script's log. Needs a build, xdotool,
# openbox and ImageMagick; runs itself under Xvfb. Writes docs/screenshots/app-update-*.png.
# The program in build/bin is replaced by the demo archive's copy of itself (the same build).
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/tools/lib/x11-windows.sh"
if [ -z "${DISPLAY:-}" ]; then
    exec xvfb-run -a -s "-screen 0 1280x1024x24" "$0" "$@"
fi
cd "$root/build/bin"
work=$(mktemp -d)
station="" service=""
openbox >/dev/null 2>&1 &
wm=$!
[ -f quorvant.ini ] && cp quorvant.ini "$work/saved.ini"
trap 'kill $station $service $wm 2>/dev/null || true; rm -f quorvant.ini; [ -f "$work/saved.ini" ] && cp "$work/saved.ini" quorvant.ini; rm -rf "$work"' EXIT
sed 's/"adv_reply": *"[^"]*"/"adv_reply": ""/' service-demo/config.json >"$work/config.json"
./quorvant-service --port 0 --config "$work/config.json" --files service-demo/files \
    >"$work/service.txt" 2>&1 &
service=$!
sleep 0.5
address=$(sed -n 's/^listening on //p' "$work/service.txt")
sed -i "s#http://127.0.0.1:8765/#http://$address/#g" "$work/config.json"
printf '[SYSTEM]\r\nMODE=0\r\nSENSE=0.82\r\nSOUND=1\r\n[SERVICE]\r\nURL=http://%s\r\nUPDATE_PUBKEY=%s\r\n' \
    "$address" "$(cat service-demo/demo-update-key.pub)" >quorvant.ini
SDTAPI_SIM_DIR="$work/sim" ./quorvant 2>"$work/station.log" &
station=$!
win=$(mainwindow 150) || { echo "no main window" >&2; exit 1; }
sleep 1
eval "$(xdotool getwindowgeometry --shell "$win")"
echo "main window at $X,$Y ${WIDTH}x$HEIGHT" >&2
xdotool mousemove --window "$win" $((WIDTH - 150 - 95)) $((HEIGHT - 13)) click 1
sleep 2
dialog=$(xdotool search --onlyvisible --name '^系统信息$' | head -1)
xdotool mousemove --window "$dialog" 295 26 click 1 # 更新应用
sleep 4
import -window root "$root/docs/screenshots/app-update-verified.png"
# 确认更新, where the download window sits centred on the main window.
box=""
for _ in $(seq 20); do
    box=$(xdotool search --onlyvisible --name '^提示信息$' 2>/dev/null | head -1) || true
    [ -n "$box" ] && break
    xdotool mousemove $((X + WIDTH / 2 + 154)) $((Y + HEIGHT / 2 - 6)) click 1
    sleep 1
done
import -window root "$root/docs/screenshots/app-update-staged.png"
ls -l AppDTemp
xdotool windowactivate --sync "$box" key Return || true
sleep 1
kill -TERM $station
wait $station
station=""
for _ in $(seq 40); do [ -f quorvant.sh ] || break; sleep 0.5; done
echo "--- quorvant.update.log"
cat quorvant.update.log
