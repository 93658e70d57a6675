// One service query against an answer of 100 MB (a valid JSON object behind 100 MiB of blanks)
// from a loopback server: how long the calling thread is held and the peak memory of the process.
// Usage: service_answer_bench [length|no-length] [MiB]   (default: length 100)
#include "online/qt_http_transport.h"
#include "online/raw_http_server.h"
#include "online/service_client.h"
#include "online/service_wire.h"
#include "support/scripted_prompter.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <cstdio>
#include <sys/resource.h>

namespace {

// Reads the peak resident set size of the whole process so far. The value is taken as KiB, which
// is how Linux reports ru_maxrss, so the division by 1024 below prints MiB.
long peakKiB() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // Any first argument other than "no-length" keeps the length header, and running with no
    // arguments announces it.
    const bool announced = argc < 2 || QByteArray(argv[1]) != "no-length";
    // toInt gives 0 for a non-number, which leaves an answer holding the JSON alone.
    const int mebibytes = argc > 2 ? QByteArray(argv[2]).toInt() : 100;
    const QByteArray json = R"({"emsg":"big","app_ver":"0"})";
    const QByteArray mib(1024 * 1024, ' ');
    QByteArray head = "HTTP/1.1 200 OK\r\nConnection: close";
    // The announced length counts every blank plus the JSON. With the default 100 it is 100 ×
    // 1048576 + 28 = 104857628. The qint64 cast keeps sizes of 2048 MiB and more from overflowing
    // int.
    if (announced)
        head += "\r\nContent-Length: " +
                QByteArray::number(qint64(mebibytes) * mib.size() + json.size());
    // The request is ignored, and every request gets the same answer, built from the head, the
    // blank block, its repeat count and the JSON.
    qv::test::RawHttpServer server([&](const QByteArray&) {
        return qv::test::RawHttpServer::Answer(head, mib, mebibytes, json);
    });

    qv::test::ScriptedPrompter prompter;
    qv::ServiceState service;
    const int64_t count = 0;
    const QString machineId = QStringLiteral("0123456789ABCDEF0123456789ABCDEF");
    qv::ServiceSettings settings;
    settings.baseUrl = QUrl(server.baseUrl());
    settings.componentKey =
        qv::componentKeyBytes(QString::fromLatin1(qv::ServiceSettings::kDefaultKey));
    qv::QtHttpTransport transport;
    qv::ServiceClient client({transport, prompter, service, count, machineId, nullptr}, settings);

    // The peak is a running maximum, so comparing it before and after shows only how far the query
    // pushed memory above earlier use.
    const long before = peakKiB();
    QElapsedTimer t;
    t.start();
    // Only this call is timed, so the elapsed time is how long the calling thread stays inside
    // QueryService.
    const bool answered = client.QueryService(QStringLiteral("regist"));
    const qint64 ms = t.elapsed();
    std::printf("%d MiB answer, %s: query %s in %lld ms, box \"%s\", peak memory %ld MiB "
                "(%ld MiB before the query)\n",
                mebibytes, announced ? "length announced" : "no length",
                answered ? "answered" : "failed", static_cast<long long>(ms),
                prompter.shown.isEmpty() ? "" : qPrintable(prompter.shown[0].text),
                peakKiB() / 1024, before / 1024);
    return 0;
}
