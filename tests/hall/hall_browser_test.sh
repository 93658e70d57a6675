#!/usr/bin/env bash
# The hall's page in a real browser: a throwaway PostgreSQL cluster with the hall's schema, two
# stations' logins sending results through their own grants, quorvant-hall on a free port, and
# headless Chromium driven by hall_browser.cjs (playwright-core, the Debian chromium).
#   hall_browser_test.sh BIN_DIR SOURCE_DIR
#   hall_browser_test.sh BIN_DIR SOURCE_DIR --screenshots DIR   (tools/screenshot-hall.sh)
set -euo pipefail
bin=$1
src=$2
pgbin=${QV_PG_BIN:-/usr/lib/postgresql/15/bin}
chromium=${QV_CHROMIUM:-/usr/bin/chromium}
if [ ! -x "$pgbin/pg_ctl" ]; then
    echo "skipped: no PostgreSQL server binaries in $pgbin (install the postgresql package)"
    exit 77
fi
if [ ! -x "$chromium" ]; then
    if [ "${CI:-}" = true ]; then
        echo "FAILED: $chromium missing (tools/debian-packages.txt lists chromium)"
        exit 1
    fi
    echo "skipped: no $chromium (apt-get install chromium)"
    exit 77
fi

work=$(mktemp -d /tmp/qv-hallweb-XXXXXX)
chmod 755 "$work"
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
port=$(free_port)
webport=$(free_port)
data=$work/data
runas=()
if [ "$(id -u)" -eq 0 ]; then
    chown postgres: "$work"
    runas=(runuser -u postgres --)
fi
hallpid=
tlspid=
cleanup() {
    [ -n "$hallpid" ] && kill "$hallpid" 2>/dev/null && wait "$hallpid" 2>/dev/null
    [ -n "$tlspid" ] && kill "$tlspid" 2>/dev/null && wait "$tlspid" 2>/dev/null
    "${runas[@]}" "$pgbin/pg_ctl" -D "$data" -m immediate -w stop >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT

"${runas[@]}" "$pgbin/initdb" -D "$data" -U postgres --auth-local=trust --auth-host=scram-sha-256 \
    -E UTF8 --locale=C >/dev/null
echo "host all all 127.0.0.1/32 scram-sha-256" >>"$data/pg_hba.conf"
"${runas[@]}" "$pgbin/pg_ctl" -D "$data" -l "$work/log" -w -o \
    "-c listen_addresses=127.0.0.1 -c port=$port -c unix_socket_directories=$work -c fsync=off" \
    start >/dev/null
export PATH=$pgbin:$PATH
admin() { "${runas[@]}" env PGHOST="$work" PGPORT="$port" psql -X -q -v ON_ERROR_STOP=1 -U postgres "$@"; }
admin -d postgres -c 'CREATE DATABASE quorvant'
(cd "$bin" && ./quorvant-records central init --url "postgresql://postgres@/quorvant?host=$work&port=$port" >/dev/null)
admin -d quorvant <<'SQL'
CREATE ROLE station01 LOGIN PASSWORD 'st1pw' IN ROLE quorvant_station;
CREATE ROLE station02 LOGIN PASSWORD 'st2pw' IN ROLE quorvant_station;
CREATE ROLE boss LOGIN PASSWORD 'bosspw' IN ROLE quorvant_supervisor;
CREATE ROLE hallview LOGIN PASSWORD 'hallpw' IN ROLE quorvant_supervisor;
SQL
for n in 1 2; do
    (cd "$bin" && ./quorvant-records central bind "station0$n" "gate-$n" \
        --url "postgresql://postgres@/quorvant?host=$work&port=$port" >/dev/null)
done

# Two small pictures for the photos.
bmp() {
    python3 - "$@" <<'EOP'
import struct, sys
r, g, b = (int(v) for v in sys.argv[1:4])
w, h = 8, 10
row = bytes([b, g, r]) * w
data = (row + b"\0" * ((4 - len(row) % 4) % 4)) * h
print((b"BM" + struct.pack("<IHHI", 54 + len(data), 0, 0, 54) +
       struct.pack("<IiiHHIIiiII", 40, w, h, 1, 24, 0, len(data), 2835, 2835, 0, 0) + data).hex())
EOP
}
card=$(bmp 30 90 200)
live=$(bmp 200 120 40)

# A result as a station sends it: its own login, its own grants.
#   push-result STATION_NUMBER LOCAL_ID NAME IDSN PASS|FAIL SCORE
cat >"$work/push-result" <<EOS
#!/usr/bin/env bash
set -euo pipefail
PGPASSWORD=st\$1pw exec psql -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p $port -U station0\$1 -d quorvant \
  -v station="gate-\$1" -v id="\$2" -v name="\$3" -v idsn="\$4" -v res="\$5" -v score="\$6" <<'SQL'
INSERT INTO quorvant.results (station, local_id, signtime, idsn, name, signres, score, idphoto, photo)
VALUES (:'station', :'id', now()::timestamp(3), :'idsn', :'name', :'res', :'score',
        decode('$card', 'hex'), decode('$live', 'hex'));
SQL
EOS
chmod 755 "$work/push-result"

# The roster: six persons, one of them named like markup.
admin -d quorvant <<'SQL'
INSERT INTO quorvant.roster (position, name, idsn) VALUES
 (1, '张一', '110101199001011001'), (2, '李二', '110101199001011002'),
 (3, '王三', '110101199001011003'), (4, '<img src=x onerror=alert(1)>', '110101199001011004'),
 (5, '赵五', '110101199001011005'), (6, '钱六', '110101199001011006');
SQL
"$work/push-result" 1 1 张一 110101199001011001 PASS 0.91
"$work/push-result" 1 2 李二 110101199001011002 PASS 0.88
"$work/push-result" 2 1 王三 110101199001011003 FAIL 0.41
# The operator admitted 王三 after the refusal (as gate-2 would send it after the result).
admin -d quorvant <<'SQL'
INSERT INTO quorvant.reviews (station, local_id, signtime, decision, reason, operator, decided_at)
SELECT station, local_id, signtime, 'PASS', '容貌变化', '张三', now()::timestamp(3)
FROM quorvant.results WHERE station = 'gate-2' AND local_id = 1;
SQL
PGPASSWORD=st1pw psql -X -q -h 127.0.0.1 -p "$port" -U station01 -d quorvant -c \
    "INSERT INTO quorvant.station_state (station, waiting, version, liveness, threshold) VALUES ('gate-1', 2, '1.0', true, 0.82)"

export PGPASSFILE=$work/pgpass
echo "127.0.0.1:$port:quorvant:hallview:hallpw" >"$PGPASSFILE"
chmod 600 "$PGPASSFILE"
"$bin/quorvant-hall" --url "postgresql://hallview@127.0.0.1:$port/quorvant" --port "$webport" \
    2>"$work/hall.log" &
hallpid=$!
for _ in $(seq 50); do
    grep -q "serving" "$work/hall.log" 2>/dev/null && break
    sleep 0.1
done
grep -q "serving" "$work/hall.log" || { cat "$work/hall.log"; exit 1; }

if [ "${3:-}" = --screenshots ]; then
    # A morning of six stations for the pictures, up to now; gate-5 has fallen silent. The
    # failures show two sample cards' photos: the card's and another person's face.
    photos=()
    for p in he-peilan ke-lin lin-xiaowen ouyang-yun; do
        photos+=(-v "${p/-/_}=$(od -An -v -tx1 "$src/samples/cards/$p/photo.jpg" | tr -d ' \n')")
    done
    admin -d quorvant "${photos[@]}" <<'SQL'
SET session_replication_role = replica;
INSERT INTO quorvant.roster (position, name, idsn)
SELECT 100 + i, (ARRAY['陈','林','黄','周','吴','徐','孙','马','朱','胡'])[1 + i % 10] ||
       (ARRAY['明','华','静','伟','芳','娜','磊','洋','艳','杰','婷','强'])[1 + i % 12],
       '3201021998' || lpad(i::text, 8, '0') FROM generate_series(1, 420) i;
INSERT INTO quorvant.results (station, local_id, signtime, idsn, name, signres, score, idphoto, photo)
SELECT 'gate-' || (1 + i % 6), 100 + i, now()::timestamp(3) - (331 - i) * interval '27 seconds',
       '3201021998' || lpad(i::text, 8, '0'), r.name,
       CASE WHEN i % 13 = 0 THEN 'FAIL' ELSE 'PASS' END,
       CASE WHEN i % 13 = 0 THEN 0.35 + (i % 7) / 20.0 ELSE 0.84 + (i % 11) / 100.0 END,
       CASE WHEN i % 13 = 0 THEN decode(CASE i % 2 WHEN 0 THEN :'he_peilan' ELSE :'lin_xiaowen' END, 'hex') END,
       CASE WHEN i % 13 = 0 THEN decode(CASE i % 2 WHEN 0 THEN :'ke_lin' ELSE :'ouyang_yun' END, 'hex') END
FROM generate_series(1, 330) i JOIN quorvant.roster r ON r.position = 100 + i;
INSERT INTO quorvant.station_state (station, waiting, version, liveness, threshold, last_seen, reported_by)
SELECT 'gate-' || n, CASE WHEN n = 5 THEN 7 ELSE 0 END, '1.0', n <> 4, 0.82,
       now() - CASE WHEN n = 5 THEN interval '6 minutes' ELSE interval '2 seconds' END, 'station0' || n
FROM generate_series(1, 6) n
ON CONFLICT (station) DO UPDATE SET last_seen = excluded.last_seen, waiting = excluded.waiting;
SQL
    HALL_BASE="http://127.0.0.1:$webport" PUSH_RESULT="$work/push-result" CHROMIUM="$chromium" \
        NODE_PATH="$src/node_modules" node "$src/tools/hall/screenshots.cjs" "$4"
    exit
fi

# The same over HTTPS, with a certificate made for the run.
tlsport=$(free_port)
openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 \
    -keyout "$work/hall.key" -out "$work/hall.crt" 2>/dev/null
"$bin/quorvant-hall" --url "postgresql://hallview@127.0.0.1:$port/quorvant" --port "$tlsport" \
    --cert "$work/hall.crt" --key "$work/hall.key" 2>"$work/hall-tls.log" &
tlspid=$!
for _ in $(seq 50); do
    grep -q "serving" "$work/hall-tls.log" 2>/dev/null && break
    sleep 0.1
done

status=0
HALL_TLS_BASE="https://127.0.0.1:$tlsport" HALL_BASE="http://127.0.0.1:$webport" PUSH_RESULT="$work/push-result" CHROMIUM="$chromium" \
    NODE_PATH="$src/node_modules" node "$src/tests/hall/hall_browser.cjs" || status=$?
if [ "$status" -ne 0 ]; then
    echo "--- quorvant-hall's log"
    cat "$work/hall.log"
fi
exit "$status"
