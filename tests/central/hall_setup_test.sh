#!/usr/bin/env bash
# The README's "Hall server" set-up followed step by step on a fresh PostgreSQL cluster of its
# own: the same commands in the same order, with the server's administrator ("sudo -u postgres")
# played by the cluster's superuser, passwords typed at the prompts through a pseudo-terminal, the
# owner's and the supervisor's passwords in a password file (PGPASSFILE), and "hall-server" the
# loopback address. Two stations send their results; the supervisor exports the hall.
#   hall_setup_test.sh BIN_DIR HALL_STATION_SIM
set -euo pipefail
bin=$1
sim=$2
pgbin=${QV_PG_BIN:-/usr/lib/postgresql/15/bin}
if [ ! -x "$pgbin/pg_ctl" ]; then
    echo "skipped: no PostgreSQL server binaries in $pgbin (install the postgresql package)"
    exit 77
fi

work=$(mktemp -d /tmp/qv-hall-XXXXXX)
chmod 755 "$work"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
data=$work/data
runas=()
if [ "$(id -u)" -eq 0 ]; then
    chown postgres: "$work"
    runas=(runuser -u postgres --)
fi
# "sudo -u postgres CMD": the cluster's superuser over its socket.
cat > "$work/as-postgres" <<EOS
#!/usr/bin/env bash
exec ${runas[*]} env PGHOST=$work PGPORT=$port PGUSER=postgres "\$@"
EOS
chmod 755 "$work/as-postgres"
cleanup() {
    "${runas[@]}" "$pgbin/pg_ctl" -D "$data" -m immediate -w stop >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT
step() { echo "== $*"; }
# A command that asks for a new password twice, answered on a pseudo-terminal at each prompt
# (the prompt flushes whatever was typed ahead).
typed() {
    python3 - "$@" <<'EOP'
import os, pty, sys, time
password = sys.argv[1].encode() + b"\n"
pid, fd = pty.fork()
if pid == 0:
    os.execvp(sys.argv[2], sys.argv[2:])
seen, answered, deadline = b"", 0, time.time() + 60
while time.time() < deadline:
    try:
        chunk = os.read(fd, 1024)
    except OSError:
        break
    if not chunk:
        break
    seen += chunk
    if seen.count(b":") > answered and answered < 2:
        time.sleep(0.2)
        os.write(fd, password)
        answered += 1
_, status = os.waitpid(pid, 0)
if status != 0:
    sys.stderr.write(seen.decode(errors="replace"))
sys.exit(0 if status == 0 else 1)
EOP
}

step "a fresh cluster (apt-get install postgresql)"
"${runas[@]}" "$pgbin/initdb" -D "$data" -U postgres --auth-local=trust --auth-host=scram-sha-256 \
    -E UTF8 --locale=C >/dev/null
"${runas[@]}" "$pgbin/pg_ctl" -D "$data" -l "$work/log" -w -o \
    "-c listen_addresses='' -c port=$port -c unix_socket_directories=$work -c fsync=off" start >/dev/null
export PATH=$pgbin:$PATH

step "owner, database, group roles"
typed ownerpw "$work/as-postgres" createuser --pwprompt hallowner
"$work/as-postgres" createdb --owner hallowner quorvant
"$work/as-postgres" psql -q -c 'CREATE ROLE quorvant_station NOLOGIN' -c 'CREATE ROLE quorvant_supervisor NOLOGIN'

step "open the server to the stations' network"
"${runas[@]}" "$pgbin/pg_ctl" -D "$data" -w stop >/dev/null
echo "listen_addresses = '127.0.0.1'" >>"$data/postgresql.conf"
echo "host  quorvant  all  127.0.0.1/32  scram-sha-256" >>"$data/pg_hba.conf"
"${runas[@]}" "$pgbin/pg_ctl" -D "$data" -l "$work/log" -w -o \
    "-c port=$port -c unix_socket_directories=$work -c fsync=off" start >/dev/null

hall=127.0.0.1:$port
owner="postgresql://hallowner@$hall/quorvant"
export PGPASSFILE=$work/pgpass
printf '%s\n' "127.0.0.1:$port:quorvant:hallowner:ownerpw" \
    "127.0.0.1:$port:quorvant:supervisor:superpw" >"$PGPASSFILE"
chmod 600 "$PGPASSFILE"
unset PGPASSWORD PGHOST PGPORT PGUSER
cd "$bin"

step "central init"
./quorvant-records central init --url "$owner" | tee "$work/init.log"
grep -q "第 2 版" "$work/init.log"

step "logins, bound to station names"
for n in 1 2; do
    typed "st${n}pw" "$work/as-postgres" createuser --pwprompt --role quorvant_station "station0$n"
    ./quorvant-records central bind "station0$n" "gate-$n" --url "$owner"
done
typed superpw "$work/as-postgres" createuser --pwprompt --role quorvant_supervisor supervisor
./quorvant-records central bindings --url "$owner" | grep -q "station02	gate-2"

step "the owner has no right to make roles"
[ "$("$work/as-postgres" psql -tAc "SELECT rolcreaterole FROM pg_roles WHERE rolname = 'hallowner'")" = f ]

step "two stations"
for n in 1 2; do
    station=$work/station$n
    mkdir "$station"
    printf '[CENTRAL]\r\nURL=postgresql://station0%s@%s/quorvant\r\nSTATION=gate-%s\r\n' "$n" "$hall" "$n" \
        >"$station/quorvant.ini"
    echo "st${n}pw" >"$station/quorvant.centralkey"
    chmod 600 "$station/quorvant.centralkey"
    "$sim" "$station" 3
done

step "the supervisor's export"
./quorvant-records export "$work/hall.xlsx" --central --url "postgresql://supervisor@$hall/quorvant" |
    tee "$work/export.log"
grep -q "EXCEL数据导出成功! 6 行" "$work/export.log"
echo "hall set-up as written: passed"
