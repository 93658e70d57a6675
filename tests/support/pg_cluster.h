// A throwaway PostgreSQL cluster for tests: initdb in a temporary folder, a Unix socket in that
// folder and a loopback port, password authentication. PostgreSQL refuses to run as root, so
// under root the server runs as the unprivileged `postgres` user that owns the folder.
#pragma once

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QUrl>
#include <pwd.h>
#include <unistd.h>

namespace qv::test {

class PgCluster {
public:
    static constexpr const char* kAdmin = "qvadmin";
    static constexpr const char* kAdminPassword = "admin-secret";

    static QString binDir() {
        const QString env = qEnvironmentVariable("QV_PG_BIN");
        return env.isEmpty() ? QStringLiteral("/usr/lib/postgresql/15/bin") : env;
    }
    static bool available() { return QFile::exists(binDir() + QStringLiteral("/pg_ctl")); }

    // Creates and starts the cluster; error() is non-empty when that failed.
    PgCluster() {
        dir_.setAutoRemove(true);
        root_ = dir_.path();
        if (::geteuid() == 0) {
            const passwd* pw = ::getpwnam("postgres");
            if (pw == nullptr) {
                error_ = QStringLiteral("running as root without a postgres user");
                return;
            }
            uid_ = pw->pw_uid;
            gid_ = pw->pw_gid;
            (void)::chown(root_.toLocal8Bit().constData(), uid_, gid_);
        }
        QFile pw(root_ + QStringLiteral("/pw"));
        if (!pw.open(QIODevice::WriteOnly) || pw.write(kAdminPassword) < 0) {
            error_ = QStringLiteral("cannot write the password file");
            return;
        }
        pw.close();
        own(pw.fileName());
        QTcpServer probe; // a free loopback port, given back at once
        probe.listen(QHostAddress::LocalHost, 0);
        port_ = probe.serverPort();
        probe.close();
        if (!run(QStringLiteral("initdb"),
                 {QStringLiteral("-D"), dataDir(), QStringLiteral("-U"),
                  QString::fromLatin1(kAdmin), QStringLiteral("--pwfile=") + pw.fileName(),
                  QStringLiteral("--auth=scram-sha-256"), QStringLiteral("-E"),
                  QStringLiteral("UTF8"), QStringLiteral("--locale=C")}))
            return;
        if (!start())
            return;
        QProcess psql;
        psql.setProcessEnvironment(adminEnvironment());
        psql.start(binDir() + QStringLiteral("/psql"),
                   {QStringLiteral("-v"), QStringLiteral("ON_ERROR_STOP=1"), QStringLiteral("-d"),
                    QStringLiteral("postgres"), QStringLiteral("-c"),
                    QStringLiteral("CREATE DATABASE quorvant")});
        if (!psql.waitForFinished(30000) || psql.exitCode() != 0)
            error_ = QStringLiteral("CREATE DATABASE failed: ") + psql.readAllStandardError();
    }
    ~PgCluster() { stop(true); }
    PgCluster(const PgCluster&) = delete;
    PgCluster& operator=(const PgCluster&) = delete;

    const QString& error() const { return error_; }
    // The server's main process (0 while stopped).
    qint64 postmasterPid() const {
        QFile f(dataDir() + QStringLiteral("/postmaster.pid"));
        return running_ && f.open(QIODevice::ReadOnly) ? f.readLine().trimmed().toLongLong() : 0;
    }
    QString socketDir() const { return root_; }
    int port() const { return port_; }

    bool start() {
        if (running_)
            return true;
        running_ = run(QStringLiteral("pg_ctl"),
                       {QStringLiteral("-D"), dataDir(), QStringLiteral("-l"),
                        root_ + QStringLiteral("/log"), QStringLiteral("-w"), QStringLiteral("-o"),
                        QStringLiteral("-c listen_addresses=127.0.0.1 -c port=%1 "
                                       "-c unix_socket_directories=%2 -c fsync=off")
                            .arg(port_)
                            .arg(root_),
                        QStringLiteral("start")});
        return running_;
    }
    // immediate: the server dies at once, as on a power cut; open transactions are lost.
    void stop(bool immediate = false) {
        if (!running_)
            return;
        running_ = false;
        run(QStringLiteral("pg_ctl"),
            {QStringLiteral("-D"), dataDir(), QStringLiteral("-m"),
             immediate ? QStringLiteral("immediate") : QStringLiteral("fast"), QStringLiteral("-w"),
             QStringLiteral("stop")});
    }

    // A libpq URI over the Unix socket.
    QString url(const QString& user, const QString& db = QStringLiteral("quorvant")) const {
        return QStringLiteral("postgresql://") + user + QStringLiteral("@/") + db +
               QStringLiteral("?host=") + QString::fromLatin1(QUrl::toPercentEncoding(root_)) +
               QStringLiteral("&port=") + QString::number(port_);
    }
    // The same over the loopback port.
    QString tcpUrl(const QString& user, const QString& extra = {}) const {
        return QStringLiteral("postgresql://%1@127.0.0.1:%2/quorvant%3")
            .arg(user)
            .arg(port_)
            .arg(extra);
    }

    // Runs SQL as the administrator through psql; "" on success, else psql's error.
    QString psql(const QString& sql) const {
        QProcess p;
        p.setProcessEnvironment(adminEnvironment());
        p.start(binDir() + QStringLiteral("/psql"),
                {QStringLiteral("-v"), QStringLiteral("ON_ERROR_STOP=1"), QStringLiteral("-d"),
                 QStringLiteral("quorvant"), QStringLiteral("-c"), sql});
        if (!p.waitForFinished(60000))
            return QStringLiteral("psql hung");
        return p.exitCode() == 0 ? QString() : QString::fromUtf8(p.readAllStandardError());
    }

private:
    QString dataDir() const { return root_ + QStringLiteral("/data"); }

    QProcessEnvironment adminEnvironment() const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("PGHOST"), root_);
        env.insert(QStringLiteral("PGPORT"), QString::number(port_));
        env.insert(QStringLiteral("PGUSER"), QString::fromLatin1(kAdmin));
        env.insert(QStringLiteral("PGPASSWORD"), QString::fromLatin1(kAdminPassword));
        return env;
    }

    void own(const QString& path) const {
        if (uid_ != 0)
            (void)::chown(path.toLocal8Bit().constData(), uid_, gid_);
    }

    // A server tool, as the postgres user when we are root.
    bool run(const QString& tool, QStringList args) {
        QProcess p;
        p.setWorkingDirectory(root_);
        QString program = binDir() + QLatin1Char('/') + tool;
        if (uid_ != 0) {
            args.prepend(program);
            args.prepend(QStringLiteral("--"));
            args.prepend(QStringLiteral("postgres"));
            args.prepend(QStringLiteral("-u"));
            program = QStringLiteral("runuser");
        }
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(program, args);
        if (!p.waitForFinished(120000) || p.exitStatus() != QProcess::NormalExit ||
            p.exitCode() != 0) {
            error_ = tool + QStringLiteral(" failed: ") + QString::fromLocal8Bit(p.readAll());
            return false;
        }
        return true;
    }

    QTemporaryDir dir_{QDir::tempPath() + QStringLiteral("/qvpg-XXXXXX")};
    QString root_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    int port_ = 0;
    bool running_ = false;
    QString error_;
};

} // namespace qv::test
