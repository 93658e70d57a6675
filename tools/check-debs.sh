#!/usr/bin/env bash
# CI's packaging step: builds the Debian packages from the committed tree (tools/make-debs.sh,
# lintian included), installs them on this machine, runs the installed station under Xvfb as an
# unprivileged operator from its menu entry's command, records a pass through the simulated reader
# and the demo video, checks that the program folder did not change, upgrades to a higher version
# and finds the record, settings and key still there, checks the service's unit (started through
# systemd where systemd runs, else systemd-analyze verify), removes and purges. Whatever happens,
# the packages are purged and the test operator deleted at the end.
# Usage: tools/check-debs.sh [--debs DIR] [BUILD_DIR]   (root; BUILD_DIR, default build, holds
# the suite's build, whose demo video bin/demo/ke-lin.avi serves as the camera; --debs takes the
# packages tools/make-debs.sh already wrote into DIR instead of building them)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
prebuilt=
if [ "${1:-}" = --debs ]; then
    prebuilt=$(cd "$2" && pwd)
    shift 2
fi
build=$(cd "${1:-$root/build}" && pwd)
packages=(quorvant quorvant-reader-sim quorvant-service)
operator=quorvant-ci-operator

fail() { echo "check-debs: FAILED: $*" >&2; exit 1; }
step() { echo "== $* ($(date +%T))"; }
[ "$(id -u)" = 0 ] || fail "needs root: it installs and purges packages"
video=$build/bin/demo/ke-lin.avi
[ -f "$video" ] || fail "no demo video $video: build the tree first (./test)"

work=$(mktemp -d /tmp/check-debs.XXXXXX)
chmod 755 "$work"
pids=()
# dpkg, not apt: a package removed without configuration files left is no longer known to apt.
purge_all() {
    local installed=()
    for p in "${packages[@]}"; do
        dpkg-query -W -f='${db:Status-Abbrev}' "$p" 2>/dev/null | grep -q '^.[^n]' &&
            installed+=("$p")
    done
    if ((${#installed[@]})); then
        DEBIAN_FRONTEND=noninteractive dpkg --purge "${installed[@]}" >/dev/null
    else
        true
    fi
}
cleanup() {
    local rc=$?
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    purge_all || echo "check-debs: the purge failed; see dpkg -l 'quorvant*'" >&2
    if id "$operator" >/dev/null 2>&1; then
        for p in $(pgrep -u "$operator"); do kill -KILL "$p" 2>/dev/null || true; done
        userdel -r "$operator" >/dev/null 2>&1 || userdel "$operator" || true
    fi
    rm -rf "$work"
    [ $rc = 0 ] || echo "check-debs: cleaned up after the failure (packages purged, operator deleted)" >&2
}
trap cleanup EXIT
# A run cut short earlier may have left its packages or operator behind.
purge_all || fail "packages of an earlier run cannot be purged"
if id "$operator" >/dev/null 2>&1; then userdel -r "$operator" >/dev/null 2>&1 || true; fi

if [ -n "$prebuilt" ]; then
    mkdir -p "$work/debs"
    cp "$prebuilt"/*.deb "$work/debs/"
else
    step "building the packages"
    started=$SECONDS
    "$root/tools/make-debs.sh" "$work/debs"
    echo "packages built and checked in $((SECONDS - started)) s"
fi
debs=()
for p in "${packages[@]}"; do
    f=$(ls "$work"/debs/${p}_*.deb 2>/dev/null | head -1)
    [ -n "$f" ] || fail "no package $p was built"
    debs+=("$f")
done
version=$(dpkg-deb -f "${debs[0]}" Version)

step "installing $version"
DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${debs[@]}" \
    >"$work/install.log" 2>&1 || { tail -n 30 "$work/install.log" >&2; fail "installation failed"; }
folder=/usr/lib/quorvant
[ -f $folder/quorvant.installed ] || fail "the program folder is not marked as installed"
snapshot() { (cd $folder && find . -printf '%p %y %m %u %s %l\n' | sort && find . -type f -exec sha256sum {} + | sort); }
snapshot >"$work/before"

step "the installed station, run by an unprivileged operator"
home=$work/home
useradd --create-home --home-dir "$home" --shell /bin/bash "$operator"
as_operator() { runuser -u "$operator" -- env -i HOME="$home" USER="$operator" PATH=/usr/bin:/bin \
    XDG_RUNTIME_DIR="$home/run" SDTAPI_SIM_DIR="$home/sim" LANG=C.UTF-8 "$@"; }
data=$home/.local/share/quorvant
cp "$video" "$work/camera.avi"
chmod 644 "$work/camera.avi"
# The operator's service: the installed program with the packaged configuration, on a free port.
as_operator mkdir -p "$home/run" "$home/service" "$data"
chmod 700 "$home/run" "$data"
cp /etc/quorvant-service/config.json "$home/service/config.json"
chown "$operator:" "$home/service/config.json"
: >"$work/service.log"
as_operator /usr/bin/quorvant-service --port 0 --config "$home/service/config.json" >"$work/service.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do grep -q '^listening on' "$work/service.log" && break; sleep 0.2; done
address=$(sed -n 's/^listening on //p' "$work/service.log" | head -1)
[ -n "$address" ] || { cat "$work/service.log" >&2; fail "the installed quorvant-service did not start"; }
# The operator's settings and records key, in the data folder; the head-turn check is off, as in
# the demonstration, whose video is a picture.
as_operator sh -c "umask 077; printf '[DEVICES]\nCAMERA=$work/camera.avi\n[SYSTEM]\nLIVENESS=0\n[SERVICE]\nURL=http://$address\n' >'$data/quorvant.ini'; printf 'ci-operator-key\n' >'$data/quorvant.dbkey'"
exec_line=$(sed -n 's/^Exec=//p' /usr/share/applications/quorvant.desktop)
[ -n "$exec_line" ] || fail "the menu entry has no Exec line"
as_operator reader-sim plug >/dev/null
as_operator reader-sim remove >/dev/null

# Starts the station as the menu does (from the operator's home) under Xvfb with openbox; its
# journal goes to $1.
start_station() {
    as_operator sh -c "cd; export QT_LOGGING_RULES='quorvant.*.info=true'; exec xvfb-run -a -s '-screen 0 1280x1024x24' sh -c 'openbox >/dev/null 2>&1 & exec $exec_line'" 2>"$1" &
    station=$!
    pids+=($station)
}
wait_for() { # pattern file seconds
    for _ in $(seq $(($3 * 5))); do grep -q "$1" "$2" && return 0; sleep 0.2; done
    return 1
}
stop_station() {
    for p in $(pgrep -u "$operator" -x quorvant); do kill -TERM "$p"; done
    for _ in $(seq 100); do pgrep -u "$operator" -x quorvant >/dev/null || break; sleep 0.2; done
    wait "$station" 2>/dev/null || true
}
# The first start makes the records file and says so in a box; an ordered end answers it.
start_station "$work/first.log"
wait_for "数据文件已重建\|face engine loaded from" "$work/first.log" 120 ||
    { cat "$work/first.log" >&2; fail "the installed station did not start"; }
stop_station
[ -f "$data/ficdata.dat" ] || { cat "$work/first.log" >&2; fail "no records file in the operator's folder $data"; }
# The second start runs without a box, verifies the card laid down and records the pass.
start_station "$work/second.log"
wait_for "face engine loaded from \"\?$folder/libquorvant.so" "$work/second.log" 120 ||
    { cat "$work/second.log" >&2; fail "the installed station did not load its engine"; }
wait_for "camera delivers frames" "$work/second.log" 30 ||
    { cat "$work/second.log" >&2; fail "the demo video did not play as the camera"; }
grep -q "reader loaded true" "$work/second.log" || { cat "$work/second.log" >&2; fail "reader not loaded"; }
! grep -q "box " "$work/second.log" || { grep "box " "$work/second.log" >&2; fail "unexpected box at the second start"; }
sleep 2
as_operator reader-sim place ke-lin >/dev/null
has_pass() { # exported workbook holds a PASS row
    rm -f "$home/export.xlsx"
    as_operator quorvant-records export "$home/export.xlsx" >/dev/null 2>&1 &&
        python3 -c 'import sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
sys.exit(0 if any(b"PASS" in z.read(n) for n in z.namelist() if n.endswith(".xml")) else 1)' "$home/export.xlsx"
}
passed=0
for _ in $(seq 30); do
    if has_pass; then passed=1; break; fi
    sleep 1
done
stop_station
[ $passed = 1 ] || { cat "$work/second.log" >&2; fail "no PASS recorded for the card ke-lin"; }
echo "a pass recorded in $data/ficdata.dat"
snapshot >"$work/after"
diff "$work/before" "$work/after" >&2 || fail "the installed program folder changed while the station ran"
for f in ficdata.dat quorvant.ini quorvant.dbkey; do
    [ "$(stat -c '%U %a' "$data/$f")" = "$operator 600" ] || fail "$f is not the operator's alone: $(stat -c '%U %a' "$data/$f")"
done

step "the service's unit"
unit=/lib/systemd/system/quorvant-service.service
[ -f $unit ] || fail "no unit $unit"
id quorvant-service >/dev/null 2>&1 || fail "no system user quorvant-service"
[ "$(stat -c '%U %a' /var/lib/quorvant-service)" = "quorvant-service 750" ] || fail "/var/lib/quorvant-service not the service's"
if [ -d /run/systemd/system ]; then
    systemctl start quorvant-service
    systemctl is-active --quiet quorvant-service || { systemctl status quorvant-service >&2 || true; fail "the service did not start"; }
    python3 -c 'import urllib.request, sys
r = urllib.request.urlopen(urllib.request.Request("http://127.0.0.1:8765/api/zelt/idcard/query.php", data=b"{}", method="POST"), timeout=10)
sys.exit(0 if r.status == 200 else 1)' || fail "the service under systemd does not answer"
    echo "quorvant-service runs under systemd as $(ps -o user= -C quorvant-service | head -1)"
else
    systemd-analyze verify $unit || fail "systemd-analyze verify found faults in the unit"
    echo "no systemd here: the unit passed systemd-analyze verify"
fi
# The service's state survives an upgrade and a removal, not a purge.
printf 'kept\n' >/var/lib/quorvant-service/files/ci-kept

step "upgrading to a higher version"
upgrade=$work/upgrade
mkdir -p "$upgrade"
newer=$version+ci1
for deb in "${debs[@]}"; do
    rm -rf "$work/unpacked"
    dpkg-deb -R "$deb" "$work/unpacked"
    sed -i "s/^Version: .*/Version: $newer/; s/(= $version)/(= $newer)/g" "$work/unpacked/DEBIAN/control"
    dpkg-deb -b --root-owner-group "$work/unpacked" "$upgrade/" >/dev/null
done
DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "$upgrade"/*.deb \
    >"$work/upgrade.log" 2>&1 || { tail -n 30 "$work/upgrade.log" >&2; fail "the upgrade failed"; }
[ "$(dpkg-query -W -f='${Version}' quorvant)" = "$newer" ] || fail "quorvant was not upgraded"
has_pass || fail "the record is gone after the upgrade"
grep -q "CAMERA=$work/camera.avi" "$data/quorvant.ini" || fail "the settings are gone after the upgrade"
[ "$(cat "$data/quorvant.dbkey")" = ci-operator-key ] || fail "the key file is gone after the upgrade"
[ -f /var/lib/quorvant-service/files/ci-kept ] || fail "the service's state is gone after the upgrade"

step "removing, then purging"
DEBIAN_FRONTEND=noninteractive apt-get remove -y -q "${packages[@]}" >/dev/null || fail "the removal failed"
[ ! -e $folder/quorvant ] || fail "the program is still there after the removal"
[ -f "$data/ficdata.dat" ] && [ -f /etc/quorvant-service/config.json ] &&
    [ -f /var/lib/quorvant-service/files/ci-kept ] || fail "the removal took data or configuration"
purge_all || fail "the purge failed"
[ ! -e /etc/quorvant-service ] && [ ! -e /etc/default/quorvant-service ] ||
    fail "the purge left the service's configuration"
[ ! -e /var/lib/quorvant-service ] || fail "the purge left /var/lib/quorvant-service"
[ ! -e $folder ] || fail "the purge left $folder"
[ -f "$data/ficdata.dat" ] && [ -f "$data/quorvant.dbkey" ] || fail "the purge took the operator's records or key"
echo "check-debs: packages $version built, installed, run, upgraded to $newer, removed and purged"
