#include "central_schema.h"

#include "pg_connection.h"

namespace qv::central {

namespace {

// Roles are cluster-wide: made only when missing, so a second hall database on the same server
// shares them.
const char* const kMigration1 = R"sql(
DO $$ BEGIN
  IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'quorvant_station') THEN
    CREATE ROLE quorvant_station NOLOGIN;
  END IF;
  IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'quorvant_supervisor') THEN
    CREATE ROLE quorvant_supervisor NOLOGIN;
  END IF;
END $$;
CREATE TABLE quorvant.results (
  station    text NOT NULL,
  local_id   bigint NOT NULL,
  signtime   timestamp(3) NOT NULL,
  idsn text, name text, gender text, folk text, birthday text, address text, agency text,
  valid text,
  signres    text NOT NULL,
  score      real,
  mobile text, signstart timestamp(3), signstop timestamp(3), remark text,
  idphoto bytea, photo bytea,
  pushed_by  text NOT NULL DEFAULT session_user,
  received_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (station, local_id, signtime));
CREATE INDEX results_signtime ON quorvant.results (signtime);
CREATE TABLE quorvant.roster (
  position integer PRIMARY KEY,
  name text NOT NULL, idsn text NOT NULL, mobile text,
  signstart timestamp(3), signstop timestamp(3), remark text);
CREATE TABLE quorvant.roster_version (
  single boolean PRIMARY KEY DEFAULT true CHECK (single),
  version bigint NOT NULL,
  published_at timestamptz);
INSERT INTO quorvant.roster_version (version) VALUES (0);
REVOKE ALL ON ALL TABLES IN SCHEMA quorvant FROM PUBLIC;
GRANT USAGE ON SCHEMA quorvant TO quorvant_station, quorvant_supervisor;
GRANT INSERT ON quorvant.results TO quorvant_station;
GRANT SELECT ON quorvant.roster, quorvant.roster_version TO quorvant_station;
GRANT SELECT ON quorvant.results TO quorvant_supervisor;
GRANT SELECT, INSERT, UPDATE, DELETE ON quorvant.roster, quorvant.roster_version
  TO quorvant_supervisor;
)sql";

// Each login writes only as the station it is bound to: the binding is the owner's table, read
// through a function that runs with the owner's rights; the row-level policy compares the row's
// station with it, and the column grants leave the sender and the time of receipt to the
// server. Photos are bounded (checked for new rows only: old ones stay as they are), and station
// logins may no longer make temporary tables or functions. What PostgreSQL cannot take away
// from any login (NOTIFY, large objects) costs the hall at most a re-read of the roster version.
const char* const kMigration2 = R"sql(
CREATE TABLE quorvant.station_logins (
  login    text PRIMARY KEY,
  station  text NOT NULL UNIQUE CHECK (station <> ''),
  bound_at timestamptz NOT NULL DEFAULT now());
REVOKE ALL ON quorvant.station_logins FROM PUBLIC;
GRANT SELECT ON quorvant.station_logins TO quorvant_supervisor;
CREATE FUNCTION quorvant.bound_station() RETURNS text
  LANGUAGE sql STABLE SECURITY DEFINER SET search_path = pg_catalog, pg_temp
  AS $$ SELECT station FROM quorvant.station_logins WHERE login = session_user $$;
REVOKE ALL ON FUNCTION quorvant.bound_station() FROM PUBLIC;
GRANT EXECUTE ON FUNCTION quorvant.bound_station() TO quorvant_station;
REVOKE INSERT ON quorvant.results FROM quorvant_station;
GRANT INSERT (station, local_id, signtime, idsn, name, gender, folk, birthday, address, agency,
              valid, signres, score, mobile, signstart, signstop, remark, idphoto, photo)
  ON quorvant.results TO quorvant_station;
ALTER TABLE quorvant.results ENABLE ROW LEVEL SECURITY;
CREATE POLICY station_writes_as_itself ON quorvant.results FOR INSERT TO quorvant_station
  WITH CHECK (station = quorvant.bound_station());
CREATE POLICY supervisor_reads ON quorvant.results FOR SELECT TO quorvant_supervisor
  USING (true);
ALTER TABLE quorvant.results ADD CONSTRAINT results_photo_size
  CHECK (coalesce(octet_length(idphoto), 0) <= 16777216
         AND coalesce(octet_length(photo), 0) <= 16777216) NOT VALID;
DO $$ BEGIN
  EXECUTE format('REVOKE TEMPORARY ON DATABASE %I FROM PUBLIC', current_database());
END $$;
)sql";

// The station's own state row, kept current by its link (the hall's page reads it): written only
// through the column grants, under the same row-level rule as the results, with the time and the
// writer set by the server. Every stored result is announced on kResultsChannel with its key, so
// a listener reads exactly the new rows.
const char* const kMigration3 = R"sql(
CREATE TABLE quorvant.station_state (
  station    text PRIMARY KEY CHECK (station <> ''),
  waiting    bigint NOT NULL DEFAULT 0 CHECK (waiting >= 0),
  version    text CHECK (octet_length(version) <= 64),
  liveness   boolean,
  threshold  real,
  last_seen  timestamptz NOT NULL DEFAULT now(),
  reported_by text NOT NULL DEFAULT session_user);
REVOKE ALL ON quorvant.station_state FROM PUBLIC;
GRANT SELECT (station), INSERT (station, waiting, version, liveness, threshold),
      UPDATE (waiting, version, liveness, threshold)
  ON quorvant.station_state TO quorvant_station;
GRANT SELECT ON quorvant.station_state TO quorvant_supervisor;
ALTER TABLE quorvant.station_state ENABLE ROW LEVEL SECURITY;
CREATE POLICY station_reports_itself ON quorvant.station_state FOR ALL TO quorvant_station
  USING (station = quorvant.bound_station()) WITH CHECK (station = quorvant.bound_station());
CREATE POLICY supervisor_reads ON quorvant.station_state FOR SELECT TO quorvant_supervisor
  USING (true);
CREATE FUNCTION quorvant.station_state_stamp() RETURNS trigger
  LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp
  AS $$ BEGIN
    NEW.last_seen := now();
    NEW.reported_by := session_user;
    RETURN NEW;
  END $$;
CREATE TRIGGER station_state_stamp BEFORE INSERT OR UPDATE ON quorvant.station_state
  FOR EACH ROW EXECUTE FUNCTION quorvant.station_state_stamp();
CREATE FUNCTION quorvant.results_announce() RETURNS trigger
  LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp
  AS $$ BEGIN
    PERFORM pg_notify('quorvant_results',
                      json_build_array(NEW.station, NEW.local_id,
                                       to_char(NEW.signtime, 'YYYY-MM-DD HH24:MI:SS.MS'))::text);
    RETURN NULL;
  END $$;
CREATE TRIGGER results_announce AFTER INSERT ON quorvant.results
  FOR EACH ROW EXECUTE FUNCTION quorvant.results_announce();
CREATE INDEX results_idsn ON quorvant.results (idsn);
CREATE INDEX roster_idsn ON quorvant.roster (idsn);
)sql";

// The operator's decision after a refusal, beside the result it is about (which must be there
// first) and never over it; written as the results are: each login as its own station only,
// sender and time of receipt left to the server, texts bounded.
const char* const kMigration4 = R"sql(
CREATE TABLE quorvant.reviews (
  station    text NOT NULL,
  local_id   bigint NOT NULL,
  signtime   timestamp(3) NOT NULL,
  decision   text NOT NULL CHECK (decision IN ('PASS', 'FAIL')),
  reason     text NOT NULL CHECK (length(reason) <= 64),
  operator   text NOT NULL CHECK (length(operator) <= 32),
  decided_at timestamp(3) NOT NULL,
  pushed_by  text NOT NULL DEFAULT session_user,
  received_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (station, local_id, signtime),
  FOREIGN KEY (station, local_id, signtime) REFERENCES quorvant.results);
REVOKE ALL ON quorvant.reviews FROM PUBLIC;
GRANT INSERT (station, local_id, signtime, decision, reason, operator, decided_at)
  ON quorvant.reviews TO quorvant_station;
GRANT SELECT ON quorvant.reviews TO quorvant_supervisor;
ALTER TABLE quorvant.reviews ENABLE ROW LEVEL SECURITY;
CREATE POLICY station_writes_as_itself ON quorvant.reviews FOR INSERT TO quorvant_station
  WITH CHECK (station = quorvant.bound_station());
CREATE POLICY supervisor_reads ON quorvant.reviews FOR SELECT TO quorvant_supervisor
  USING (true);
)sql";

} // namespace

const QStringList& migrations() {
    static const QStringList list{QString::fromUtf8(kMigration1), QString::fromUtf8(kMigration2),
                                  QString::fromUtf8(kMigration3), QString::fromUtf8(kMigration4)};
    return list;
}

int schemaVersion(PgConnection& conn) {
    const PgResult r =
        conn.exec(QStringLiteral("SELECT to_regclass('quorvant.migrations') IS NOT NULL"));
    if (r.text(0, 0) != QStringLiteral("t"))
        return 0;
    const PgResult v =
        conn.exec(QStringLiteral("SELECT coalesce(max(version), 0) FROM quorvant.migrations"));
    return static_cast<int>(v.integer(0, 0));
}

QList<int> migrate(PgConnection& conn, const std::function<void(int)>& applied) {
    {
        PgTransaction t(conn);
        conn.execScript(QStringLiteral(
            "CREATE SCHEMA IF NOT EXISTS quorvant;"
            "CREATE TABLE IF NOT EXISTS quorvant.migrations (version integer PRIMARY KEY, "
            "applied_at timestamptz NOT NULL DEFAULT now());"
            "REVOKE ALL ON quorvant.migrations FROM PUBLIC;"));
        t.commit();
    }
    QList<int> done;
    const QStringList& all = migrations();
    for (int n = 1; n <= all.size(); ++n) {
        PgTransaction t(conn);
        // A second administrator running init at the same moment waits here, then skips.
        conn.exec(QStringLiteral("LOCK TABLE quorvant.migrations IN EXCLUSIVE MODE"));
        const PgResult have =
            conn.exec(QStringLiteral("SELECT 1 FROM quorvant.migrations WHERE version = $1"), {n});
        if (have.rows() > 0)
            continue;
        try {
            conn.execScript(all[n - 1]);
        } catch (const CentralError& e) {
            throw CentralError(QStringLiteral("中心库结构升级到第 %1 版失败，已撤销：").arg(n) +
                               e.text());
        }
        conn.exec(QStringLiteral("INSERT INTO quorvant.migrations (version) VALUES ($1)"), {n});
        t.commit();
        done << n;
        if (applied)
            applied(n);
    }
    return done;
}

QString roleStatements(const QString& station, const QString& supervisor) {
    return QStringLiteral("# 在服务器上以 postgres 身份执行（密码在提示时输入，不进日志和历史）：\n"
                          "# 每台核验站一个登录角色（只能以登记的站名上传结果、读取名单）：\n"
                          "sudo -u postgres createuser --pwprompt --role quorvant_station %1\n"
                          "# 管理员角色（读取全部结果、发布名单）：\n"
                          "sudo -u postgres createuser --pwprompt --role quorvant_supervisor %2\n"
                          "# 再以库的所有者把登录名登记到站名：\n"
                          "./quorvant-records central bind %1 <站名> --url "
                          "postgresql://<所有者>@<服务器>/%3\n")
        .arg(station, supervisor, QStringLiteral("quorvant"));
}

void bindStation(PgConnection& conn, const QString& login, const QString& station) {
    PgTransaction t(conn);
    const PgResult role =
        conn.exec(QStringLiteral("SELECT pg_has_role($1, 'quorvant_station', 'MEMBER') FROM "
                                 "pg_roles WHERE rolname = $1"),
                  {login});
    if (role.rows() == 0)
        throw CentralError(QStringLiteral("中心库没有登录名 %1。").arg(login));
    if (role.text(0, 0) != QStringLiteral("t"))
        throw CentralError(
            QStringLiteral("登录名 %1 不属于 quorvant_station，不能登记为核验站。").arg(login));
    const PgResult other = conn.exec(
        QStringLiteral(
            "SELECT login FROM quorvant.station_logins WHERE station = $1 AND login <> $2"),
        {station, login});
    if (other.rows() > 0)
        throw CentralError(
            QStringLiteral("站名 %1 已登记给登录名 %2。").arg(station, other.text(0, 0)));
    conn.exec(QStringLiteral("INSERT INTO quorvant.station_logins (login, station) VALUES ($1, $2) "
                             "ON CONFLICT (login) DO UPDATE SET station = excluded.station, "
                             "bound_at = now()"),
              {login, station});
    t.commit();
}

bool unbindStation(PgConnection& conn, const QString& login) {
    return conn.exec(QStringLiteral("DELETE FROM quorvant.station_logins WHERE login = $1"),
                     {login})
               .affected() > 0;
}

std::vector<std::pair<QString, QString>> stationBindings(PgConnection& conn) {
    const PgResult r = conn.exec(
        QStringLiteral("SELECT login, station FROM quorvant.station_logins ORDER BY station"));
    std::vector<std::pair<QString, QString>> out;
    out.reserve(static_cast<size_t>(r.rows()));
    for (int i = 0; i < r.rows(); ++i)
        out.emplace_back(r.text(i, 0), r.text(i, 1));
    return out;
}

QString boundStation(PgConnection& conn) {
    return conn.exec(QStringLiteral("SELECT quorvant.bound_station()")).text(0, 0);
}

} // namespace qv::central
