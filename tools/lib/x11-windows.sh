# Finding the station's windows on an X display, and ending the station, for the screenshot
# scripts (sourced).
# window PATTERN: the first visible window whose name matches.
window() { xdotool search --onlyvisible --name "$1" 2>/dev/null | head -1; }
# waitfor PATTERN SECONDS: that window's id once it is up; fails after SECONDS.
waitfor() {
    for _ in $(seq $(($2 * 10))); do
        w=$(window "$1") && [ -n "$w" ] && { echo "$w"; return 0; }
        sleep 0.1
    done
    return 1
}
# mainwindow TRIES: answers the start-up boxes ("提示…", "错误…") with Return until the main
# window is up, then prints its id; fails after TRIES looks 0.3 s apart.
mainwindow() {
    for _ in $(seq "$1"); do
        box=$(window '^(提示|错误)') || true
        if [ -n "$box" ]; then
            xdotool windowactivate --sync "$box" key Return || true
        else
            w=$(window '人证合一') || true
            [ -n "$w" ] && { echo "$w"; return 0; }
        fi
        sleep 0.3
    done
    return 1
}
# stopstation PID: ends the station as a logout would and waits (at most 5 s, then kills it), so
# that the settings file it writes as it ends is written before anyone puts another back.
stopstation() {
    [ -n "$1" ] || return 0
    kill "$1" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$1" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
}
