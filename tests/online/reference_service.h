/*
 * Runs the quorvant-service binary as a child process for one test. Its config, request log and
 * served files live in a temporary directory that lasts as long as the object. The constructor
 * writes the config, starts the process on port 0 and reads the chosen port from its first output
 * line; the destructor stops the process. In between, tests rewrite the config, drop files into
 * the served folder and read back the JSON-lines log. ClosedPort gives a loopback port with no
 * listener.
 */
#pragma once

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <memory>

namespace qv::test {

// The reference service on a free loopback port, with its config, log and files in a temporary
// folder. The config may be rewritten at any time: the service reads it at every request.
class ReferenceService {
public:
    // extra is appended after the fixed arguments. A failure to start or to report a port is
    // recorded with ADD_FAILURE rather than thrown. port_ then stays 0, which tests catch with
    // ASSERT_GT.
    explicit ReferenceService(const QJsonObject& config = {}, const QStringList& extra = {}) {
        QDir().mkpath(dir_.filePath("files"));
        writeConfig(config);
        process_.setProgram(QStringLiteral(QV_BIN_DIR "/quorvant-service"));
        process_.setArguments(QStringList{"--port", "0", "--config", dir_.filePath("config.json"),
                                          "--log", logPath(), "--files", dir_.filePath("files")} +
                              extra);
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.start();
        if (!process_.waitForStarted(5000)) {
            ADD_FAILURE() << "quorvant-service did not start";
            return;
        }
        while (!process_.canReadLine() && process_.waitForReadyRead(5000)) {
        }
        const QByteArray line = process_.readLine().trimmed();
        const qsizetype colon = line.lastIndexOf(':');
        port_ = line.startsWith("listening on ") && colon > 0 ? line.mid(colon + 1).toInt() : 0;
        if (port_ <= 0)
            ADD_FAILURE() << "no port from quorvant-service: " << line.toStdString();
    }
    ~ReferenceService() {
        // Asks the process to end and kills it if it is still running after 5 s. It then waits up
        // to 2 s more.
        if (process_.state() != QProcess::NotRunning) {
            process_.terminate();
            if (!process_.waitForFinished(5000))
                process_.kill();
            process_.waitForFinished(2000);
        }
    }
    ReferenceService(const ReferenceService&) = delete;
    ReferenceService& operator=(const ReferenceService&) = delete;

    void writeConfig(const QJsonObject& config) {
        QFile f(dir_.filePath("config.json"));
        // In a void member, ASSERT_TRUE fails the test and returns without writing anything.
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(QJsonDocument(config).toJson());
    }
    void writeFile(const QString& name, const QByteArray& bytes) {
        QFile f(dir_.filePath("files/" + name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
    }
    // Every request the service logged, in order.
    QList<QJsonObject> requests() const {
        QList<QJsonObject> out;
        QFile f(logPath());
        // An unreadable or missing log gives an empty list. A line that is not a JSON object
        // becomes an empty object.
        if (!f.open(QIODevice::ReadOnly))
            return out;
        while (!f.atEnd()) {
            const QByteArray line = f.readLine().trimmed();
            if (!line.isEmpty())
                out << QJsonDocument::fromJson(line).object();
        }
        return out;
    }
    QByteArray lastBody() const {
        // Decodes body_base64 of the newest logged request. With no requests logged, the result is
        // empty.
        const auto r = requests();
        return r.isEmpty() ? QByteArray()
                           : QByteArray::fromBase64(r.last()["body_base64"].toString().toLatin1());
    }

    int port() const { return port_; }
    QString baseUrl() const { return QStringLiteral("http://127.0.0.1:%1").arg(port_); }
    QString logPath() const { return dir_.filePath("requests.jsonl"); }

private:
    QTemporaryDir dir_;
    QProcess process_;
    int port_ = 0;
};

// A loopback port with nobody listening.
inline int ClosedPort() {
    QTcpServer s;
    // The port is released once close returns, so it stays unlistened only as long as nothing else
    // takes it.
    s.listen(QHostAddress::LocalHost, 0);
    const int port = s.serverPort();
    s.close();
    return port;
}

} // namespace qv::test
