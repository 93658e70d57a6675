#!/usr/bin/env bash
# Installs the build into a temporary prefix and starts the program as its menu entry says
# (offscreen), with a home of its own: the installed program folder stays exactly as installed,
# the station keeps its settings, records and keys in the operator's data folder, loads the reader
# and the face engine from the program folder (the engine files through links in the data
# folder), offers its help, and the installed quorvant-records opens those records with the key
# file there.
set -euo pipefail
build=$1
cmake=$2
prefix=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null || true; rm -rf "$prefix"' EXIT
pid=

"$cmake" --install "$build" --prefix "$prefix" >/dev/null

folder=$prefix/lib/quorvant
entry="$prefix/share/applications/quorvant.desktop"
exec_line=$(sed -n 's/^Exec=//p' "$entry")
[ "$exec_line" = quorvant ] || { echo "menu entry does not start quorvant from the command path: $exec_line"; exit 1; }
! grep -q '^Path=' "$entry" || { echo "menu entry still sets a working folder"; cat "$entry"; exit 1; }
[ "$(readlink -f "$prefix/bin/quorvant")" = "$folder/quorvant" ] || { echo "bin/quorvant does not lead to the program"; exit 1; }
for f in quorvant quorvant.installed libsdtapi.so libquorvant.so libquorvant_detect.so \
         libquorvant_landmark.so libquorvant_feature.so reader-sim cards/ke-lin/card.json \
         quorvant-records quorvant-engine-check help.pdf; do
    [ -e "$folder/$f" ] || { echo "missing in the program folder: $f"; exit 1; }
done
for page in quorvant quorvant-records quorvant-engine-check reader-sim quorvant-service \
            quorvant-make-update quorvant-hall; do
    [ -f "$prefix/share/man/man1/$page.1" ] || { echo "no manual page $page.1"; exit 1; }
done
# Whatever the build's program folder holds that the station or its tool loads is installed.
for f in "$build"/bin/*; do
    name=$(basename "$f")
    case "$name" in
        # The service, the maker's tool and the hall's page stand apart (bin); benchmarks and
        # demonstration data are not installed; the rest is what a run leaves behind.
        quorvant-service | quorvant-make-update | quorvant-hall | service-demo | demo | *bench* | records-fixture | \
            HelpCache | *.ini | *.dat | *.dat.lock | *.dbkey | *.servicekey | *.centralkey | \
            photo.bmp | *.jsonl | AppDTemp | AppDTemp.version | AppDOld* | *.update.log*) continue ;;
    esac
    [ -e "$folder/$name" ] || { echo "in $build/bin but not installed in the program folder: $name"; exit 1; }
done
snapshot() { (cd "$folder" && find . -printf '%p %y %m %s %l\n' | sort && find . -type f -exec sha256sum {} + | sort); }
before=$(snapshot)

# The operator's data folder: the records key (private), and a service key that others may read,
# which the station must refuse loudly instead of falling back to the built-in key.
home=$prefix/home
data=$home/.local/share/quorvant
mkdir -p "$data"
chmod 700 "$data"
printf 'install-test-key\n' >"$data/quorvant.dbkey"
chmod 600 "$data/quorvant.dbkey"
printf 'service-key\n' >"$data/quorvant.servicekey"
chmod 644 "$data/quorvant.servicekey"

# Started from another folder, as a menu does, with no other way to find its parts than the
# installed folder.
log="$prefix/journal.txt"
export QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR="$prefix" SDTAPI_SIM_DIR="$prefix/sim" \
       QT_LOGGING_RULES="quorvant.*.info=true" HOME="$home" PATH="$prefix/bin:$PATH"
unset QUORVANT_DB_KEY QUORVANT_SERVICE_KEY QUORVANT_DATA_DIR XDG_DATA_HOME XDG_CONFIG_HOME
(cd / && exec env -u LD_LIBRARY_PATH $exec_line) 2>"$log" &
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
grep -q "box .*密钥文件 $data/quorvant.servicekey 可被其他用户读取" "$log" &&
    grep -q "chmod 600 $data/quorvant.servicekey" "$log" ||
    { echo "a readable service key file was not refused with a box"; cat "$log"; exit 1; }
[ -f "$data/ficdata.dat" ] || { echo "records file not in the operator's data folder"; ls -la "$data"; exit 1; }
[ "$(stat -c %a "$data/ficdata.dat")" = 600 ] || { echo "records file readable by others"; exit 1; }
[ -f "$data/quorvant.ini" ] || { echo "settings not saved in the operator's data folder"; ls -la "$data"; exit 1; }
[ "$(readlink "$data/libquorvant_feature.so")" = "$folder/libquorvant_feature.so" ] ||
    { echo "the packaged engine files are not linked into the data folder"; ls -la "$data"; exit 1; }
grep -q "key: key file" "$log" || { echo "records not kept under the key file"; cat "$log"; exit 1; }
[ "$(snapshot)" = "$before" ] || {
    echo "the installed program folder changed:"
    diff <(echo "$before") <(snapshot) || true
    exit 1
}

# The tool on the command path, run anywhere, opens the operator's records with the key file
# there; pointed elsewhere by QUORVANT_DATA_DIR it follows; without the key the records do not open.
tool="$prefix/bin/quorvant-records"
(cd / && env -u LD_LIBRARY_PATH "$tool" export "$prefix/out.xlsx") ||
    { echo "the installed quorvant-records could not export the key-protected records"; exit 1; }
[ -s "$prefix/out.xlsx" ] || { echo "no export written"; exit 1; }
(cd / && HOME=/nonexistent QUORVANT_DATA_DIR="$data" env -u LD_LIBRARY_PATH "$tool" export "$prefix/out3.xlsx") ||
    { echo "quorvant-records did not follow QUORVANT_DATA_DIR"; exit 1; }
if (cd / && QUORVANT_DB_KEY=wrong-key env -u LD_LIBRARY_PATH "$tool" export "$prefix/out2.xlsx") \
    >/dev/null 2>&1; then
    echo "the records opened with a wrong key: they are not protected by the key file"
    exit 1
fi
echo "installed program folder unchanged; station kept its data in $data; quorvant-records opened it"
