# Finding the station's windows on an X display, for the screenshot scripts (sourced).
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
