// Start-up cost of the help window's web runtime, as the station pays it:
//   1. BrowserLoader::start() (runs inside the start-up sequence),
//   2. BrowserLoader::initialize(), the profile's creation (runs at the station's first idle moment
//      after the main window is up, or when a help window waits for it; it holds the GUI thread),
// and the runtime's helper processes by type: after start-up, after an idle while, and once a
// help window shows the guide (which is where the first renderer may appear).
// Usage: help_startup_bench [PROGRAM_FOLDER]   (default: the build's program folder)
#include "help/help_document.h"
#include "help/view/browser_loader.h"
#include "help/view/help_form.h"
#include "support/scripted_prompter.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMap>
#include <QTest>
#include <QWebEngineView>
#include <cstdio>
#include <unistd.h>

namespace {

// Descendant processes of this one, counted by their "--type=" switch; a process forked by a
// zygote keeps the zygote's command line, so it counts as "forked by zygote" (renderers).
QMap<QString, int> helperProcesses() {
    QMap<pid_t, pid_t> parent;
    QMap<pid_t, QString> type;
    for (const QString& entry : QDir("/proc").entryList(QDir::Dirs)) {
        bool ok = false;
        const pid_t pid = entry.toInt(&ok);
        if (!ok)
            continue;
        QFile stat("/proc/" + entry + "/stat");
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray s = stat.readAll();
        const QList<QByteArray> fields = s.mid(s.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 1)
            parent[pid] = fields[1].toInt();
        QFile cmd("/proc/" + entry + "/cmdline");
        if (cmd.open(QIODevice::ReadOnly))
            for (const QByteArray& arg : cmd.readAll().split('\0'))
                if (arg.startsWith("--type="))
                    type[pid] = QString::fromLatin1(arg.mid(7));
    }
    QMap<QString, int> counts;
    const pid_t self = getpid();
    for (auto it = parent.cbegin(); it != parent.cend(); ++it) {
        pid_t p = it.value();
        while (p > 1 && p != self)
            p = parent.value(p, 0);
        if (p != self)
            continue;
        if (type.value(it.value()) == "zygote")
            counts["forked by zygote"]++;
        else
            counts[type.value(it.key(), "other")]++;
    }
    return counts;
}

void print(const char* when) {
    const QMap<QString, int> counts = helperProcesses();
    std::printf("%-34s renderer %d, forked by zygote %d", when, counts.value("renderer"),
                counts.value("forked by zygote"));
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        if (it.key() != "renderer" && it.key() != "forked by zygote")
            std::printf(", %s %d", qPrintable(it.key()), it.value());
    std::printf("\n");
}

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QString programDir = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QV_BIN_DIR;

    qv::test::ScriptedPrompter prompter;
    qv::BrowserLoader loader(programDir);
    QElapsedTimer t;
    t.start();
    const bool available = loader.start(prompter);
    const double startMs = t.nsecsElapsed() / 1e6;
    std::printf("runtime available                  %s\n", available ? "yes" : "no");
    std::printf("BrowserLoader::start()             %.2f ms (inside the start-up sequence)\n",
                startMs);
    if (!available)
        return 1;
    loader.initialize();
    if (!loader.initialized()) {
        std::printf("the runtime did not become ready\n");
        return 1;
    }
    std::printf("BrowserLoader::initialize()        %lld ms (GUI thread held, once idle)\n",
                static_cast<long long>(loader.initMs()));
    print("after start-up:");
    QTest::qWait(3000);
    print("3 s later, no help window:");

    qv::THelpForm form(loader);
    form.help_url = qv::PathToFileUrl(qv::helpDocumentPath(programDir));
    t.restart();
    bool loaded = false;
    form.show();
    if (!QTest::qWaitFor([&] { return form.browser() != nullptr; }, 30000))
        return 1;
    bool ok = false;
    QObject::connect(form.browser(), &QWebEngineView::loadFinished, [&](bool r) {
        loaded = true;
        ok = r;
    });
    if (!QTest::qWaitFor([&] { return loaded; }, 30000) || !ok) {
        std::printf("the guide did not load\n");
        return 1;
    }
    std::printf("help window to guide loaded        %lld ms\n",
                static_cast<long long>(t.elapsed()));
    print("help window open:");
    return 0;
}
