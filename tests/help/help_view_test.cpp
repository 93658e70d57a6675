/*
 * Tests the help window and the loader of its embedded web runtime, using Qt Test waits inside
 * GoogleTest cases. Each test builds a HelpFixture: a temporary program folder holding a one-page
 * PDF guide, and a BrowserLoader over that folder. The tests start the loader with a scripted
 * prompter and initialise it, then open THelpForm directly or through ShowHelp. ShowHelp does not
 * return while its form is shown, so checks on the open form run from a zero-delay single-shot
 * timer, which closes the form at the end. The cases cover where the guide is taken from, reuse of
 * the window, the retry timer, idle-time creation of the runtime, and failure reporting.
 */
#include "env_guard.h"
#include "help/help_document.h"
#include "help/view/browser_loader.h"
#include "help/view/help_form.h"
#include "help/web_runtime.h"
#include "support/scripted_prompter.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPdfWriter>
#include <QPointer>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineView>
#include <gtest/gtest.h>

using namespace qv;

namespace {

// Draws the text on one page of a new PDF at path, with the point in the writer's device units.
// The painter is destroyed before the writer, which ends the page, so the file is complete when
// this returns.
void writePdf(const QString& path, const QString& text) {
    QPdfWriter writer(path);
    QPainter p(&writer);
    p.setFont(QFont("WenQuanYi Micro Hei", 24));
    p.drawText(QPointF(400, 800), text);
}

// Waits for a browser view inside the form to finish loading; false on a failed load or none.
bool waitForLoad(THelpForm& form, int timeoutMs = 30000) {
    // The form may create its view later, for example on its retry timer, so the view is awaited
    // before a load handler can be connected to it.
    if (!QTest::qWaitFor([&] { return form.browser() != nullptr; }, timeoutMs))
        return false;
    bool done = false, ok = false;
    QObject::connect(form.browser(), &QWebEngineView::loadFinished, [&](bool r) {
        done = true;
        ok = r;
    });
    // Returns false both when the timeout passes and when the load reports failure.
    return QTest::qWaitFor([&] { return done; }, timeoutMs) && ok;
}

// A context menu opens as a top-level window of its own, so the top-level widgets are scanned;
// returns the first visible QMenu, or null if there is none.
QMenu* visibleMenu() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* m = qobject_cast<QMenu*>(w); m && m->isVisible())
            return m;
    return nullptr;
}

// A runtime over a temporary program folder whose guide is a small PDF.
struct HelpFixture {
    QTemporaryDir root;
    // The folder name contains a space and non-ASCII characters. The first test relies on the
    // space to see %20 in the guide's URL.
    QString programDir = root.filePath("核验 程序");
    test::ScriptedPrompter prompter;
    // The loader is held by pointer so that the destructor can destroy it before the folder is
    // removed.
    std::unique_ptr<BrowserLoader> loader;

    HelpFixture() {
        QDir().mkpath(programDir);
        // The first test expects helpDocumentPath to give programDir + "/help.pdf".
        writePdf(helpDocumentPath(programDir), "guide beside the program");
        loader = std::make_unique<BrowserLoader>(programDir);
    }
    ~HelpFixture() {
        // The runtime writes its last files while the profile goes away.
        loader.reset();
        // Keeps the event loop running for 300 ms, so that those last writes are done before the
        // folder is removed.
        QTest::qWait(300);
        root.remove();
    }
    // start may show prompts through the prompter and can fail. initialize reports its result only
    // through initialized(). A failure in either step gives false.
    bool startAndWait() {
        if (!loader->start(prompter))
            return false;
        loader->initialize();
        return loader->initialized();
    }
};

} // namespace

// A help.pdf is also put in the current working folder. The form must still open the guide from
// the program folder, show it inline and not offer it as a download.
TEST(HelpWindow, OpensTheGuideBesideTheProgramFromAnotherWorkingFolder) {
    HelpFixture f;
    ASSERT_TRUE(f.startAndWait());
    EXPECT_TRUE(f.prompter.shown.isEmpty());
    // The profile keeps both its persistent storage and its cache in HelpCache inside the program
    // folder.
    EXPECT_EQ(f.loader->profile()->persistentStoragePath(), f.programDir + "/HelpCache");
    EXPECT_EQ(f.loader->profile()->cachePath(), f.programDir + "/HelpCache");

    QTemporaryDir working;
    writePdf(working.filePath("help.pdf"), "guide in the working folder");
    const QString before = QDir::currentPath();
    // Restored right after ShowHelp returns, so later tests run in the original folder.
    QDir::setCurrent(working.path());

    bool downloaded = false;
    // Fires only if the PDF is handed to downloads instead of being rendered; the last expectation
    // checks this.
    QObject::connect(f.loader->profile(), &QWebEngineProfile::downloadRequested,
                     [&] { downloaded = true; });
    QWidget owner;
    QPointer<THelpForm> seen;
    QString url, title;
    QSize size, minimum;
    bool modal = false, loaded = false;
    // ShowHelp runs the form modally and returns only once the form closes. This timer therefore
    // fires inside ShowHelp's event loop, records the form's state, waits for the load, and closes
    // the form so that ShowHelp can return.
    QTimer::singleShot(0, [&] {
        seen = owner.findChild<THelpForm*>();
        if (!seen)
            return;
        url = seen->help_url;
        title = seen->windowTitle();
        size = seen->size();
        minimum = seen->minimumSize();
        modal = seen->isModal() && seen->isVisible();
        loaded = waitForLoad(*seen);
        seen->close();
    });
    ShowHelp(&owner, f.prompter, f.programDir);
    QDir::setCurrent(before);

    EXPECT_TRUE(f.prompter.shown.isEmpty());
    // PathToFileUrl percent-encodes the path, so the space in the folder name must appear as %20.
    EXPECT_EQ(url, PathToFileUrl(f.programDir + "/help.pdf"));
    EXPECT_TRUE(url.contains("%20")) << url.toStdString();
    EXPECT_EQ(title, "使用说明");
    EXPECT_EQ(size, QSize(784, 561));
    EXPECT_EQ(minimum, QSize(784, 561));
    EXPECT_TRUE(modal);
    EXPECT_TRUE(loaded) << "the guide did not load";
    EXPECT_FALSE(downloaded) << "the PDF was offered as a download instead of shown";
}

// The viewer speaks Chinese, covers its empty grey area with a notice until the first page is
// painted, opens over the middle of its owner, and stays with its loaded guide after closing:
// the second opening shows the same view without loading anything again.
TEST(HelpWindow, SpeaksChineseOpensOverItsOwnerAndKeepsTheGuideForTheNextOpening) {
    HelpFixture f;
    ASSERT_TRUE(f.startAndWait());
    // The runtime's Chromium flags must ask for the zh-CN language; the page's navigator.language
    // is checked further down.
    EXPECT_TRUE(qgetenv("QTWEBENGINE_CHROMIUM_FLAGS").contains("--lang=zh-CN"));

    int reloads = 0; // outlives the window and its view
    QWidget owner;
    // As large as the screen allows (the offscreen one is small), away from its corner.
    owner.setGeometry(QGuiApplication::primaryScreen()->availableGeometry());
    owner.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&owner));
    // Records what the timer sees during one opening, so the two openings can be compared after
    // both have returned.
    struct Opening {
        THelpForm* form = nullptr;
        QWebEngineView* view = nullptr;
        bool noticeAtFirst = false;
        QPoint centre;
    };
    QList<Opening> openings;
    QString language;
    // Each call opens the help through ShowHelp, the same way as the first test. Only the first
    // opening waits for the guide and reads the page language. The second opening counts
    // loadStarted, to catch the guide being loaded again.
    auto open = [&](bool waitForGuide) {
        Opening o;
        QTimer::singleShot(0, [&] {
            o.form = owner.findChild<THelpForm*>();
            if (!o.form)
                return;
            o.noticeAtFirst =
                QTest::qWaitFor([&] { return o.form->loadingNotice()->isVisible(); }, 1000);
            o.centre = o.form->frameGeometry().center();
            if (waitForGuide) {
                EXPECT_TRUE(waitForLoad(*o.form));
                // runJavaScript is asynchronous: the callback fills language later, and the wait
                // below polls until it is non-empty.
                o.form->browser()->page()->runJavaScript(
                    "navigator.language", [&](const QVariant& v) { language = v.toString(); });
                EXPECT_TRUE(QTest::qWaitFor([&] { return !language.isEmpty(); }, 5000));
            }
            o.view = o.form->browser();
            // Connected only on the second opening, so any loadStarted counted means the kept view
            // loaded again.
            if (o.view && !waitForGuide)
                QObject::connect(o.view, &QWebEngineView::loadStarted, [&reloads] { ++reloads; });
            // Keeps the second opening up for 300 ms, so that a reload would have time to start
            // before the form closes.
            QTest::qWait(300);
            o.form->close();
        });
        ShowHelp(&owner, f.prompter, f.programDir);
        openings << o;
    };
    open(true);
    open(false);
    ASSERT_EQ(openings.size(), 2);
    const Opening& first = openings[0];
    const Opening& second = openings[1];
    ASSERT_NE(first.form, nullptr);
    EXPECT_TRUE(first.noticeAtFirst);
    EXPECT_EQ(first.form->loadingNotice()->text(), "正在打开使用说明…");
    EXPECT_EQ(language, "zh-CN");
    // The form's frame centre must lie within 40 pixels, as Manhattan distance, of the owner's
    // frame centre.
    EXPECT_LE((first.centre - owner.frameGeometry().center()).manhattanLength(), 40);

    // The same pointer means the form stayed a child of the owner and was shown again, not built
    // again; the single child counted below confirms this.
    EXPECT_EQ(second.form, first.form) << "the window was made again";
    EXPECT_EQ(second.view, first.view) << "the view was made again";
    EXPECT_EQ(reloads, 0) << "the guide was loaded again";
    EXPECT_EQ(owner.findChildren<THelpForm*>().size(), 1);
    EXPECT_FALSE(first.form->isVisible());
}

TEST(HelpWindow, ViewShowsPdfsWithoutABrowserMenuOnRightClick) {
    HelpFixture f;
    ASSERT_TRUE(f.startAndWait());
    THelpForm form(*f.loader);
    form.help_url = PathToFileUrl(helpDocumentPath(f.programDir));
    form.show();
    ASSERT_TRUE(waitForLoad(form));
    // The form's page must have both the PDF viewer and plugins enabled, so the guide renders
    // inside the view.
    QWebEngineSettings* s = form.browser()->page()->settings();
    EXPECT_TRUE(s->testAttribute(QWebEngineSettings::PdfViewerEnabled));
    EXPECT_TRUE(s->testAttribute(QWebEngineSettings::PluginsEnabled));
    // The view fills the window.
    EXPECT_EQ(form.browser()->size(), form.size());

    // A plain view over the same page shows its menu: the check below can see one.
    QWebEngineView plain(f.loader->profile());
    plain.resize(400, 300);
    plain.setHtml("<p>menu</p>");
    plain.show();
    // The focus proxy appears once the view's render widget exists. Clicks go to it when there is
    // one, and otherwise to the view itself.
    ASSERT_TRUE(QTest::qWaitFor([&] { return plain.focusProxy() != nullptr; }, 10000));
    QTest::qWait(500);
    QWidget* plainTarget = plain.focusProxy() ? plain.focusProxy() : &plain;
    QTest::mouseClick(plainTarget, Qt::RightButton, {}, QPoint(100, 100));
    // Records whether this platform shows a browser menu at all; the skip at the end depends on
    // it.
    const bool plainMenu = QTest::qWaitFor([] { return visibleMenu() != nullptr; }, 5000);
    if (QMenu* m = visibleMenu())
        m->close();
    plain.close();

    QWidget* target = form.browser()->focusProxy() ? form.browser()->focusProxy() : form.browser();
    QTest::mouseClick(target, Qt::RightButton, {}, QPoint(200, 200));
    // Gives a menu 1.5 s to appear after the right click on the form's view.
    QTest::qWait(1500);
    EXPECT_EQ(visibleMenu(), nullptr);
    // The form's check has already run by this point. The skip only marks the result when no menu
    // could have appeared on this platform anyway.
    if (!plainMenu)
        GTEST_SKIP() << "no browser menu appears on this platform at all";
}

TEST(HelpWindow, RetriesEvery300MsUntilTheRuntimeIsReady) {
    HelpFixture f;
    ASSERT_TRUE(f.loader->start(f.prompter));
    // Started but not initialised, so the form cannot build its view yet and must keep retrying on
    // its timer.
    ASSERT_FALSE(f.loader->initialized()); // the process initialises it once the station is up
    THelpForm form(*f.loader);
    form.help_url = PathToFileUrl(helpDocumentPath(f.programDir));
    form.show();
    EXPECT_EQ(form.browser(), nullptr);
    ASSERT_TRUE(form.timer()->isActive());
    EXPECT_EQ(form.timer()->interval(), 300);
    QTest::qWait(700);
    EXPECT_EQ(form.browser(), nullptr);
    EXPECT_TRUE(form.timer()->isActive()) << "the window keeps retrying";
    // Once the runtime is initialised, the next timer tick, within 300 ms, creates the view and
    // stops the timer.
    f.loader->initialize();
    ASSERT_TRUE(QTest::qWaitFor([&] { return form.browser() != nullptr; }, 1000));
    EXPECT_TRUE(f.loader->initialized());
    EXPECT_FALSE(form.timer()->isActive());
}

// The runtime's start freezes the GUI for a second or two: it waits for an idle station, but a
// help window that needs it does not wait for the station.
TEST(BrowserLoader, CreatesTheRuntimeOnceTheStationIsIdleOrAHelpWindowWaits) {
    struct Case {
        const char* name;
        bool helpWindow; // else the station turns idle
    };
    // Two ways to create the runtime: the idle predicate turns true, or a shown help form needs it
    // while the station is still busy.
    for (const Case& c : {Case{"station turns idle", false}, Case{"help window waits", true}}) {
        SCOPED_TRACE(c.name);
        HelpFixture f;
        ASSERT_TRUE(f.loader->start(f.prompter));
        bool idle = false;
        int checks = 0;
        // The predicate counts each call. It reports busy until the case sets idle.
        f.loader->initializeWhenIdle(
            [&] {
                ++checks;
                return idle;
            },
            0);
        // At least two calls within three check periods show that the loader polls again while the
        // station stays busy.
        EXPECT_TRUE(QTest::qWaitFor([&] { return checks >= 2; }, 3 * BrowserLoader::kIdleCheckMs))
            << "the loader keeps checking";
        EXPECT_FALSE(f.loader->initialized()) << "created while the station was busy";

        THelpForm form(*f.loader);
        form.help_url = PathToFileUrl(helpDocumentPath(f.programDir));
        // In the help-window case idle stays false, so only the shown form can make the loader
        // create the runtime.
        if (c.helpWindow)
            form.show();
        else
            idle = true;
        ASSERT_TRUE(QTest::qWaitFor([&] { return f.loader->initialized(); }, 10000));
        if (c.helpWindow) {
            EXPECT_TRUE(QTest::qWaitFor([&] { return form.browser() != nullptr; }, 1000));
        }
        // After the runtime is created the polling must stop: the count stays the same over two
        // more periods.
        const int after = checks;
        QTest::qWait(2 * BrowserLoader::kIdleCheckMs);
        EXPECT_EQ(checks, after) << "checks go on after the runtime was made";
    }
}

TEST(HelpWindow, ShowsTheLoadersErrorTextAndNoBrowser) {
    HelpFixture f;
    ASSERT_TRUE(f.startAndWait());
    // Set after a successful start. The form must show this text in its centred HelpMessage label
    // and build no view.
    f.loader->setInitError("浏览器组件进程异常退出（9）");
    THelpForm form(*f.loader);
    form.show();
    QTest::qWait(400);
    EXPECT_EQ(form.browser(), nullptr);
    auto* label = form.findChild<QLabel*>("HelpMessage");
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->text(), "浏览器组件进程异常退出（9）");
    EXPECT_TRUE(label->alignment() & Qt::AlignHCenter);
}

TEST(BrowserLoader, WithoutItsHelperProcessReportsOnceThenRefusesEveryHelpRequest) {
    // Points QTWEBENGINEPROCESS_PATH at a file that does not exist, so starting the runtime fails.
    EnvGuard missing("QTWEBENGINEPROCESS_PATH", "/nonexistent/QtWebEngineProcess");
    HelpFixture f;
    QStringList clipboard;
    // The second argument receives text for the clipboard. It must get the install command once,
    // together with the single prompt.
    EXPECT_FALSE(f.loader->start(f.prompter, [&](const QString& t) { clipboard << t; }));
    EXPECT_FALSE(f.loader->start(f.prompter)); // the process starts its runtime once
    ASSERT_EQ(f.prompter.texts().size(), 1);
    EXPECT_TRUE(f.prompter.texts().front().startsWith("未检测到WEB网络组件"));
    EXPECT_EQ(clipboard, QStringList{webRuntimeInstallCommand()});
    EXPECT_FALSE(f.loader->HelpBrowserAvailable());

    // With the prompter cleared, each ShowHelp must show its error box with the error caption and
    // create no form.
    f.prompter.clear();
    QWidget owner;
    for (int i = 0; i < 2; ++i)
        ShowHelp(&owner, f.prompter, f.programDir);
    EXPECT_EQ(f.prompter.texts(), QStringList({"浏览器组件异常！", "浏览器组件异常！"}));
    EXPECT_EQ(f.prompter.shown.front().caption, "错误");
    EXPECT_EQ(owner.findChild<THelpForm*>(), nullptr);
    // After the failed start, neither a direct initialize nor an always-idle poll may create the
    // runtime.
    f.loader->initialize();
    f.loader->initializeWhenIdle([] { return true; }, 0);
    QTest::qWait(BrowserLoader::kIdleCheckMs + 100);
    EXPECT_FALSE(f.loader->initialized()) << "the runtime must not be touched";
}
