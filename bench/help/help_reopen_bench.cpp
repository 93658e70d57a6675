// How long the help window takes to show the guide's first page: at the first opening (runtime
// made, guide loaded and painted) and at later ones (the kept window and its loaded guide shown
// again, after the operator read the guide for 3 s). Target: a later opening shows the page
// within 300 ms.
// Usage: help_reopen_bench [PROGRAM_FOLDER] [OPENINGS]   (default: the build's program folder, 5)
// Run it on a display (xvfb-run): the offscreen platform paints no web page.
#include "help/view/browser_loader.h"
#include "help/view/help_form.h"
#include "support/scripted_prompter.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <vector>

namespace {
constexpr int kReadMs = 3000;
} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const QString programDir = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QV_BIN_DIR;
    const int openings = argc > 2 ? std::max(2, std::atoi(argv[2])) : 5;

    qv::test::ScriptedPrompter prompter;
    qv::BrowserLoader loader(programDir);
    if (!loader.start(prompter)) {
        std::printf("runtime unavailable\n");
        return 1;
    }
    loader.initialize();
    QWidget owner;
    owner.resize(1200, 780);
    owner.show();
    if (!QTest::qWaitForWindowExposed(&owner))
        return 1;

    std::vector<qint64> times;
    for (int i = 0; i < openings; ++i) {
        qint64 shown = -1;
        QElapsedTimer t;
        QTimer::singleShot(0, [&] {
            auto* form = owner.findChild<qv::THelpForm*>();
            if (!form)
                return;
            QObject::connect(
                form, &qv::THelpForm::pageShown, form,
                [&, form] {
                    shown = t.elapsed();
                    // The operator reads a while before closing the window.
                    QTimer::singleShot(kReadMs, form, &QWidget::close);
                },
                Qt::SingleShotConnection);
            QTimer::singleShot(60000, form, &QWidget::close); // never painted
        });
        t.start();
        qv::ShowHelp(&owner, prompter, programDir);
        if (shown < 0) {
            std::printf("opening %d: the guide's page never showed\n", i + 1);
            return 1;
        }
        std::printf("opening %d: first page shown after %lld ms\n", i + 1,
                    static_cast<long long>(shown));
        times.push_back(shown);
        QTest::qWait(500); // back at the station a moment
    }
    std::vector<qint64> later(times.begin() + 1, times.end());
    std::sort(later.begin(), later.end());
    const qint64 worst = later.back();
    std::printf("later openings: median %lld ms, worst %lld ms (target < 300 ms): %s\n",
                static_cast<long long>(later[later.size() / 2]), static_cast<long long>(worst),
                worst < 300 ? "met" : "MISSED");
    return worst < 300 ? 0 : 2;
}
