#!/usr/bin/env bash
# Installs the build into a temporary prefix, starts the program as its menu entry says (offscreen)
# and expects it to load the reader and the face engine from the installed program folder, to
# offer its help, to keep its records under the key file beside it, and the installed
# quorvant-records to open those records with the same key file.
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
         libquorvant_feature.so reader-sim cards/ke-lin/card.json quorvant-records help.pdf; do
    [ -e "$folder/$f" ] || { echo "missing in the program folder: $f"; exit 1; }
done
# Whatever the build's program folder holds that the station or its tool loads is installed.
for f in "$build"/bin/*; do
    name=$(basename "$f")
    case "$name" in
        # The service and the maker's tool stand apart (bin); benchmarks and demonstration data
        # are not installed; the rest is what a run leaves behind.
        quorvant-service | quorvant-make-update | service-demo | demo | *bench* | records-fixture | \
            HelpCache | *.ini | *.dat | *.dat.lock | *.dbkey | *.servicekey | *.centralkey | \
            photo.bmp | *.jsonl | AppDTemp | AppDTemp.version | AppDOld* | *.update.log*) continue ;;
    esac
    [ -e "$folder/$name" ] || { echo "in $build/bin but not installed in the program folder: $name"; exit 1; }
done

# The records key beside the program (private), and a service key that others may read: the
# station must refuse the latter loudly instead of falling back to the built-in key.
printf 'install-test-key\n' >"$folder/quorvant.dbkey"
chmod 600 "$folder/quorvant.dbkey"
printf 'service-key\n' >"$folder/quorvant.servicekey"
chmod 644 "$folder/quorvant.servicekey"

# Started where the entry says, with no other way to find its parts than the installed folder.
log="$prefix/journal.txt"
export QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR="$prefix" SDTAPI_SIM_DIR="$prefix/sim" \
       QT_LOGGING_RULES="quorvant.*.info=true"
unset QUORVANT_DB_KEY QUORVANT_SERVICE_KEY
(cd "$folder" && exec env -u LD_LIBRARY_PATH "$exec_line") 2>"$log" &
pid=$!
asked=0
for _ in $(seq 1 300); do
    grep -q "face engine loaded from" "$log" && break
    # A start-up box (the new records file, the refused key file) waits for an answer; the
    # ordered shutdown answers every box with its default and start-up runs on to its end.
    if [ $asked = 0 ] && grep -q "数据文件已重建\|密钥文件" "$log"; then
        kill -TERM "$pid"
        asked=1
    fi
    sleep 0.2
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
grep -q "help offered true" "$log" || { echo "help not offered"; cat "$log"; exit 1; }
grep -q "box .*密钥文件 $folder/quorvant.servicekey 可被其他用户读取" "$log" &&
    grep -q "chmod 600 $folder/quorvant.servicekey" "$log" ||
    { echo "a readable service key file was not refused with a box"; cat "$log"; exit 1; }
[ -f "$folder/ficdata.dat" ] || { echo "records file not in the program folder"; exit 1; }
grep -q "key: key file" "$log" || { echo "records not kept under the key file"; cat "$log"; exit 1; }

# The tool on the command path, run in the station's working folder, finds the key file beside
# itself; without the key the records do not open.
tool="$prefix/bin/quorvant-records"
[ -L "$tool" ] || { echo "no quorvant-records on the command path"; exit 1; }
(cd "$folder" && env -u LD_LIBRARY_PATH "$tool" export "$prefix/out.xlsx") ||
    { echo "the installed quorvant-records could not export the key-protected records"; exit 1; }
[ -s "$prefix/out.xlsx" ] || { echo "no export written"; exit 1; }
if (cd "$folder" && QUORVANT_DB_KEY=wrong-key env -u LD_LIBRARY_PATH "$tool" export "$prefix/out2.xlsx") \
    >/dev/null 2>&1; then
    echo "the records opened with a wrong key: they are not protected by the key file"
    exit 1
fi
echo "installed station loaded its engine from $folder, offers its help; quorvant-records opened its records"
