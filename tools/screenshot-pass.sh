#!/bin/bash
# Screenshot of the station just after a pass (needs xdotool and ImageMagick); run under
#   xvfb-run -a -s "-screen 0 1280x1024x24" tools/screenshot-pass.sh
# after a build, with CAMERA=demo/ke-lin.avi in section DEVICES of build/bin/quorvant.ini (as
# ./run --demo sets it). Writes /tmp/pass1.png and /tmp/pass2.png.
cd "$(dirname "$0")/../build/bin"
export SDTAPI_SIM_DIR=${SDTAPI_SIM_DIR:-/tmp/screenshot-sim}
./reader-sim remove >/dev/null
./quorvant 2>/tmp/shot-stderr.log &
pid=$!
sleep 6
for wid in $(xdotool search --onlyvisible --name V1); do xdotool windowsize $wid 1264 920; done
sleep 0.5
./reader-sim place ke-lin >/dev/null
sleep 1.3
for i in 1 2; do import -window root /tmp/pass$i.png; done
kill -TERM $pid; wait $pid
