#!/bin/bash
# Screenshots of the records page exporting ("计数 n") and of the import's faulty-row box, into
# docs/screenshots. Runs itself under Xvfb with openbox; needs a build with
# -DQV_BUILD_TOOLS=ON (target exchange-shots).
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
if [ -z "$DISPLAY" ]; then
    exec xvfb-run -a -s "-screen 0 1280x1024x24" "$0" "$@"
fi
openbox &
wm=$!
sleep 1
"$root/build/tools/exchange-shots" "$root/docs/screenshots"
kill $wm
