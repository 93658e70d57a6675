#!/usr/bin/env bash
# Installs the build into a temporary prefix, starts the program as its menu entry says (offscreen)
# and expects it to load the reader and the face engine from the installed program folder.
set -euo pipefail
build=$1
cmake=$2
prefix=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null || true; rm -rf "$prefix"' EXIT
pid=

"$cmake" --install "$build" --prefix "$prefix" >/dev/null

entry="$prefix/share/applications/quorvant.desktop"
exec_line=$(sed -n 's/^Exec=//p' "$entry")
folder=$(sed -n 's/^Path=//p' "$entry")
[ -n "$exec_line" ] && [ -n "$folder" ] || { echo "menu entry without Exec or Path"; cat "$entry"; exit 1; }
[ "$exec_line" = "$folder/quorvant" ] || { echo "Exec does not start the installed program: $exec_line"; exit 1; }
for f in quorvant libsdtapi.so libquorvant.so libquorvant_detect.so libquorvant_landmark.so \
         libquorvant_feature.so reader-sim cards/ke-lin/card.json; do
    [ -e "$folder/$f" ] || { echo "missing in the program folder: $f"; exit 1; }
done

# Started where the entry says, with no other way to find its parts than the installed folder.
log="$prefix/journal.txt"
export QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR="$prefix" SDTAPI_SIM_DIR="$prefix/sim" \
       QT_LOGGING_RULES="quorvant.*.info=true"
(cd "$folder" && exec env -u LD_LIBRARY_PATH "$exec_line") 2>"$log" &
pid=$!
asked=0
for _ in $(seq 1 60); do
    grep -q "face engine loaded from" "$log" && break
    # A start-up box (the new records file) waits for an answer; the ordered shutdown answers
    # every box with its default and start-up runs on to its end.
    if [ $asked = 0 ] && grep -q "数据文件已重建" "$log"; then
        kill -TERM "$pid"
        asked=1
    fi
    sleep 1
done
kill -TERM "$pid" 2>/dev/null || true
wait "$pid" || true
pid=
if ! grep -q "face engine loaded from \"\?$folder/libquorvant.so" "$log"; then
    echo "the installed station did not load its engine; journal:"
    cat "$log"
    exit 1
fi
grep -q "reader loaded true" "$log" || { echo "reader not loaded"; cat "$log"; exit 1; }
[ -f "$folder/ficdata.dat" ] || { echo "records file not in the program folder"; exit 1; }
echo "installed station loaded its engine from $folder"
