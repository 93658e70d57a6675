#!/bin/bash
# How long the station takes from start to its main window when its service cannot be reached:
# once with the service address at a closed loopback port, once at a loopback port that takes
# connections and never answers. Run after a build under
#   xvfb-run -a -s "-screen 0 1280x1024x24" tools/measure-offline-startup.sh
# Boxes are answered as soon as they appear (polled every 0.1 s). The settings file of build/bin
# is put back afterwards.
set -euo pipefail
cd "$(dirname "$0")/../build/bin"
work=$(mktemp -d)
[ -f quorvant.ini ] && cp quorvant.ini "$work/saved.ini"
station="" hole="" wm=""
trap 'kill $station $hole $wm 2>/dev/null || true; rm -f quorvant.ini; [ -f "$work/saved.ini" ] && cp "$work/saved.ini" quorvant.ini; rm -rf "$work"' EXIT

# A port that takes connections into its backlog and never accepts or answers them.
python3 -c '
import socket, sys, time
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(16)
print(s.getsockname()[1], flush=True)
time.sleep(3600)' >"$work/hole.txt" &
hole=$!
closed=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
sleep 0.5
blackhole=$(head -1 "$work/hole.txt")

measure() { # label url
    printf '[SERVICE]\r\nURL=%s\r\n' "$2" >quorvant.ini
    local start end win box
    start=$(date +%s.%N)
    QT_MESSAGE_PATTERN='%{time process} %{category}: %{message}' SDTAPI_SIM_DIR="$work/sim" \
        ./quorvant 2>"$work/$1.log" &
    station=$!
    win=""
    for _ in $(seq 600); do
        box=$(xdotool search --onlyvisible --name '^(提示|错误)' 2>/dev/null | head -1) || true
        if [ -n "$box" ]; then
            xdotool windowactivate --sync "$box" key Return 2>/dev/null || true
        else
            win=$(xdotool search --onlyvisible --name '人证合一' 2>/dev/null | head -1) || true
            [ -n "$win" ] && break
        fi
        sleep 0.1
    done
    end=$(date +%s.%N)
    kill -TERM $station
    wait $station || true
    station=""
    cp "$work/$1.log" "/tmp/startup-$1.log"
    local asked failed
    asked=$(sed -n 's/^ *\([0-9.]*\) quorvant.online: query regist to.*/\1/p' "$work/$1.log")
    failed=$(sed -n 's/^ *\([0-9.]*\) quorvant.online: query regist failed: \(.*\)/\1 (\2)/p' "$work/$1.log")
    printf '%-12s start to main window %.2f s; query sent at %s s, failed at %s s\n' "$1" \
        "$(echo "$end - $start" | bc)" "$asked" "$failed"
}

openbox >/dev/null 2>&1 &
wm=$!
measure closed "http://127.0.0.1:$closed"
measure blackhole "http://127.0.0.1:$blackhole"
