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

} // namespace

const QStringList& migrations() {
    static const QStringList list{QString::fromUtf8(kMigration1)};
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
    auto ident = [](const QString& name) {
        QString quoted = name;
        quoted.replace(QLatin1Char('"'), QStringLiteral("\"\""));
        return QLatin1Char('"') + quoted + QLatin1Char('"');
    };
    return QStringLiteral(
               "-- 每台核验站一个登录角色（只能上传结果、读取名单）：\n"
               "CREATE ROLE %1 LOGIN PASSWORD '<站点密码>' IN ROLE quorvant_station;\n"
               "-- 管理员角色（读取全部结果、发布名单）：\n"
               "CREATE ROLE %2 LOGIN PASSWORD '<管理员密码>' IN ROLE quorvant_supervisor;\n")
        .arg(ident(station), ident(supervisor));
}

} // namespace qv::central
