#!/bin/bash
# Screenshots of the component and application download windows into docs/screenshots. Runs
# itself under Xvfb with openbox; needs a build with -DQV_BUILD_TOOLS=ON (target download-shots).
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
if [ -z "$DISPLAY" ]; then
    exec xvfb-run -a -s "-screen 0 1280x1024x24" "$0" "$@"
fi
openbox &
wm=$!
sleep 1
"$root/build/tools/download-shots" "$root/docs/screenshots"
kill $wm
