#include "app/application.h"
#include "app/file_dialogs.h"
#include "app/fonts.h"
#include "app/main_window.h"
#include "app/records_page.h"
#include "app/single_instance.h"
#include "app/splash_screen.h"
#include "app/station_process.h"
#include "app/voice_prompts.h"
#include "core/guarded_connect.h"
#include "core/task.h"
#include "exchange/scripted_files.h"
#include "records/records_database.h"
#include "station/camera.h"
#include "station/frame_loop.h"
#include "support/scripted_prompter.h"
#include "support/state_test_access.h"

#include <QAbstractItemModel>
#include <QAbstractScrollArea>
#include <QAction>
#include <QApplication>
#include <QCalendarWidget>
#include <QContextMenuEvent>
#include <QDateTime>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMap>
#include <QMenu>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSemaphore>
#include <QSignalSpy>
#include <QSlider>
#include <QStackedWidget>
#include <QStyle>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QTreeView>
#include <QWindow>
#include <QtEndian>
#include <csignal>
#include <functional>
#include <gtest/gtest.h>
#include <stdexcept>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

using namespace qv;

namespace {

class NoVoice final : public VoicePlayer {
public:
    bool failing = false; // a sound device that breaks while the station runs
    void play(VoiceClip) override {
        if (failing)
            throw std::runtime_error("sound device failed");
    }
};

// A station window over a temporary program and working folder.
struct WindowFixture {
    QTemporaryDir dir;
    test::ScriptedPrompter prompter;
    ManualClock clock{QDateTime(QDate(2026, 5, 4), QTime(9, 30))};
    NoVoice voice;
    StationContext ctx{prompter, clock, {dir.path(), "quorvant", dir.path()}, {}};
    std::unique_ptr<TForm1> window;
    QStringList startupBoxes;

    explicit WindowFixture(const QByteArray& ini = {}, const QByteArray& database = {},
                           const std::function<void(TForm1&)>& beforeStartUp = {}) {
        if (!database.isEmpty()) {
            QFile f(ctx.paths.inWorking("ficdata.dat"));
            f.open(QIODevice::WriteOnly);
            f.write(database);
        }
        if (!ini.isEmpty()) {
            QFile f(ctx.paths.settingsFile());
            f.open(QIODevice::WriteOnly);
            f.write(ini);
        }
        window = std::make_unique<TForm1>(ctx, &voice);
        if (beforeStartUp)
            beforeStartUp(*window);
        window->FormCreate();
        startupBoxes = prompter.texts();
        prompter.clear();
    }
    template <class T> T* child(const char* name) const {
        T* c = window->findChild<T*>(name);
        EXPECT_NE(c, nullptr) << name;
        return c;
    }
    QString pane(const char* name) const { return child<QLabel>(name)->text(); }
    QAction* action(const char* name) const { return child<QAction>(name); }
};

// A camera whose first frame read throws, as a damaged video file can.
class FaultyCamera final : public FrameSource {
public:
    bool open() override { return true; }
    bool read(cv::Mat& frame) override {
        if (reads_++ == 0)
            throw std::runtime_error("video stream damaged");
        frame = cv::Mat(480, 640, CV_8UC3, cv::Scalar(40, 40, 40));
        return true;
    }
    void release() override {}

private:
    int reads_ = 0;
};

} // namespace

// A camera that throws is a lost camera like any other: no box, no exception in the event loop,
// and the frame timer goes on (it reopens the camera and gets frames again).
TEST(MainWindow, ACameraThatThrowsIsALostCameraAndTicksGoOn) {
    WindowFixture f({}, {}, [](TForm1& w) {
        w.station().setFrameSourceFactory(
            [](const QString&) { return std::make_unique<FaultyCamera>(); });
    });
    auto* timer = f.child<QTimer>("Timer_Frame");
    ASSERT_TRUE(timer->isActive());
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 3000)
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_TRUE(f.prompter.shown.isEmpty()) << f.prompter.texts().join('\n').toStdString();
    EXPECT_TRUE(timer->isActive()); // the station goes on
}

TEST(MainWindow, AThrowingTimerHandlerEndsInTheGeneralErrorReportAndTicksGoOn) {
    WindowFixture f({}, {}, [](TForm1& w) {
        w.station().setFrameSourceFactory(
            [](const QString&) { return std::make_unique<FaultyCamera>(); });
    });
    // An attempt that times out at the next card tick, whose fail prompt then throws.
    f.voice.failing = true;
    Attempt& attempt = StateTestAccess::attempt(f.window->station());
    attempt.cardLaidDown();
    attempt.startComparing();
    for (int i = 0; i < Attempt::kMaxTicks; ++i)
        attempt.cardTickDone();
    // No reader library here, so the card timer is started by hand: its tick still judges the
    // attempt's time-out.
    auto* timer = f.child<QTimer>("Timer_IdCard");
    timer->start();
    QElapsedTimer t;
    t.start();
    while (f.prompter.shown.isEmpty() && t.elapsed() < 10000)
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    ASSERT_EQ(f.prompter.shown.size(), 1) << f.prompter.texts().join('|').toStdString();
    EXPECT_EQ(f.prompter.shown[0].caption, "错误");
    EXPECT_EQ(f.prompter.shown[0].text, "sound device failed");
    EXPECT_FALSE(f.window->station().attempt().Comparing);
    EXPECT_TRUE(timer->isActive()); // the station goes on
}

TEST(MainWindow, AThrowingClickHandlerEndsInTheGeneralErrorReport) {
    WindowFixture f;
    f.window->composed().records().connection().append(
        "students", {{"name", "张三"}, {"idsn", "11010519491231002X"}, {"signres", "PASS"}});
    f.window->SwitchStationState();
    ASSERT_TRUE(f.child<QPushButton>("RzBitBtn_Hist_DropData")->isEnabled());
    // The records file fails under the clear command.
    f.window->composed().records().connection().close();
    f.prompter.answerNext(PromptButton::Yes);
    f.child<QPushButton>("RzBitBtn_Hist_DropData")->click();
    ASSERT_FALSE(f.prompter.shown.isEmpty());
    EXPECT_EQ(f.prompter.shown.last().caption, "错误");
    EXPECT_FALSE(f.window->endRequested());
    EXPECT_TRUE(f.child<QTimer>("Timer_Frame")->isActive());
}

// A handler of any shape connected through connectGuarded gets the signal's leading arguments it
// takes, and its exception ends in the general error report instead of the event loop.
TEST(GuardedConnect, HandlersTakeTheSignalsArgumentsAndTheirFailuresEndInTheReport) {
    test::ScriptedPrompter prompter;
    QSlider slider;
    slider.setRange(0, 100);
    QList<int> seen;
    int bare = 0;
    connectGuarded(&slider, &QSlider::valueChanged, &slider, prompter,
                   [&](int value) { seen << value; });
    connectGuarded(&slider, &QSlider::valueChanged, &slider, prompter, [&] { ++bare; });
    connectGuarded(&slider, &QSlider::valueChanged, &slider, prompter, [](int value) {
        if (value == 50)
            throw StationError(QStringLiteral("阈值无法保存"));
    });
    // A member function of the receiver, here one of Qt's that takes the argument.
    QSlider follower;
    follower.setRange(0, 100);
    connectGuarded(&slider, &QSlider::valueChanged, &follower, prompter, &QSlider::setValue);

    slider.setValue(20);
    EXPECT_TRUE(prompter.shown.isEmpty());
    slider.setValue(50); // the throwing handler fails; the others still run
    EXPECT_EQ(seen, QList<int>({20, 50}));
    EXPECT_EQ(bare, 2);
    EXPECT_EQ(follower.value(), 50);
    ASSERT_EQ(prompter.shown.size(), 1);
    EXPECT_EQ(prompter.shown[0].caption, "错误");
    EXPECT_EQ(prompter.shown[0].text, "阈值无法保存");
}

TEST(MainWindow, StartsInVerificationStateWithTitle) {
    WindowFixture f;
    EXPECT_EQ(f.window->windowTitle(), "人证合一 核验系统V1.0");
    EXPECT_EQ(f.window->size(), QSize(1200, 780));
    EXPECT_EQ(f.window->minimumSize(), QSize(1200, 780));
    EXPECT_EQ(f.pane("RzStatusPane1"), "核验状态");
    EXPECT_TRUE(f.action("PMN_VERI")->isChecked());
    EXPECT_FALSE(f.action("PMN_BROWSE")->isChecked());
    EXPECT_FALSE(f.action("PMN_Help")->isEnabled()); // no help.pdf in the working folder
    // No reader library in the program folder; no camera on a test machine.
    EXPECT_TRUE(f.startupBoxes.contains("加载读卡器驱动错误！"));
    EXPECT_FALSE(f.window->station().devices().ReaderLoaded);
    EXPECT_EQ(f.child<QTimer>("Timer_IdCard")->interval(), 500);
    EXPECT_FALSE(f.child<QTimer>("Timer_IdCard")->isActive()); // no reader library
    EXPECT_TRUE(f.child<QTimer>("Timer_Frame")->isActive());
    QStringList menu;
    for (QAction* a : f.window->popupMenu()->actions())
        menu << (a->isSeparator() ? "-" : a->objectName());
    EXPECT_EQ(menu, QStringList(
                        {"PMN_Help", "PMN_INFO", "-", "PMN_VERI", "PMN_BROWSE", "-", "PMN_CLOSE"}));
}

// The menu item follows the guide in the working folder; the one beside the program does not
// count (the help window opens that one).
TEST(MainWindow, HelpItemFollowsTheGuideInTheWorkingFolder) {
    for (const bool inWorking : {false, true}) {
        QTemporaryDir program, working;
        QFile(program.filePath("help.pdf")).open(QIODevice::WriteOnly);
        if (inWorking)
            QFile(working.filePath("help.pdf")).open(QIODevice::WriteOnly);
        test::ScriptedPrompter prompter;
        ManualClock clock{QDateTime(QDate(2026, 5, 4), QTime(9, 30))};
        NoVoice voice;
        StationContext ctx{prompter, clock, {program.path(), "quorvant", working.path()}, {}};
        TForm1 window(ctx, &voice);
        window.FormCreate();
        auto* item = window.findChild<QAction*>("PMN_Help");
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(item->isEnabled(), inWorking) << "help.pdf in the working folder: " << inWorking;
    }
}

TEST(MainWindow, UnusableDatabaseEndsAfterTheWholeStartUp) {
    WindowFixture f({}, QByteArray(4096, 'x'));
    EXPECT_TRUE(f.window->endRequested());
    const int db = f.startupBoxes.indexOf("数据库异常,系统无法启动！");
    const int reader = f.startupBoxes.indexOf("加载读卡器驱动错误！");
    ASSERT_GE(db, 0);
    EXPECT_GT(reader, db); // later steps still ran
    f.window->FormDestroy();
    QFile file(f.ctx.paths.inWorking("ficdata.dat"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), QByteArray(4096, 'x'));
}

TEST(MainWindow, FirstStartCreatesTheDatabaseAndShowsCounters) {
    WindowFixture f;
    EXPECT_FALSE(f.window->endRequested());
    EXPECT_TRUE(f.startupBoxes.contains("数据文件已重建！"));
    EXPECT_TRUE(QFile::exists(f.ctx.paths.inWorking("ficdata.dat")));
    EXPECT_FALSE(f.pane("RzStatusPane2").isEmpty());
    EXPECT_NE(f.pane("RzStatusPane2"), "核验总人次");
    EXPECT_EQ(f.window->station().serviceData().MachineId.size(), 32);
}

TEST(MainWindow, ModeAndCounterPanesFollowStoredMode) {
    const struct {
        const char* stored;
        const char* mode;
        const char* counter;
    } cases[] = {{"0", "追加模式", "核验总人次：0"},
                 {"1", "填表模式", "核验总人次：0/0"},
                 {"2", "填表模式", "核验总人次：0/0"}, // a stored 2 is fill-in mode throughout
                 {"7", "追加模式", "核验总人次：0"}};
    for (const auto& c : cases) {
        WindowFixture f(QByteArray("[SYSTEM]\nMODE=") + c.stored + "\n");
        EXPECT_EQ(f.pane("RzStatusPane5"), c.mode) << c.stored;
        EXPECT_EQ(f.pane("RzStatusPane2"), c.counter) << c.stored;
    }
}

// The result label stays inside the card column whatever the window's height: where the
// viewport's live photo leaves room the designed geometry stands, else the photo shrinks
// (keeping its proportions) so that "核验通过" or "核验失败" can be read.
TEST(MainWindow, ResultLabelStaysInsideTheCardColumn) {
    WindowFixture f;
    f.window->setMinimumHeight(fittedWindowSize({1280, 720}).height()); // as on such a screen
    f.window->show();
    const struct {
        QSize window;
        bool photoCapped;
    } cases[] = {{{1200, 780}, true},
                 {fittedWindowSize({1366, 768}), true}, // the commonest laptop screen
                 {fittedWindowSize({1280, 720}), true},
                 {{1264, 920}, false},
                 {{1600, 1000}, false}};
    for (const auto& c : cases) {
        f.window->resize(c.window);
        QApplication::processEvents();
        const int wanted = livePhotoHeight(computeViewport(640, 480, f.window->videoPanelSize()));
        f.window->setLivePhotoHeight(wanted);
        f.window->setCompareResult("核验通过(91%)", Qt::darkGreen);
        auto* column = f.child<QWidget>("GroupBox2");
        auto* label = f.child<QLabel>("Label_compare_result");
        auto* photo = f.child<QLabel>("Image_Person");
        const std::string at =
            std::to_string(c.window.width()) + "x" + std::to_string(c.window.height());
        EXPECT_TRUE(column->rect().contains(label->geometry())) << at;
        // The status bar lies whole along the window's foot.
        EXPECT_EQ(f.child<QWidget>("RzStatusBar1")->geometry().bottom(),
                  f.window->centralWidget()->height() - 1)
            << at;
        EXPECT_TRUE(label->isVisible()) << at;
        EXPECT_LT(photo->geometry().bottom(), f.child<QWidget>("RzLine_Id_mid")->y()) << at;
        EXPECT_LT(f.child<QWidget>("RzLine_Id_mid")->y(), label->y()) << at;
        if (c.photoCapped) {
            EXPECT_LT(photo->height(), wanted) << at;
            EXPECT_NEAR(double(photo->width()) / photo->height(), 360.0 / wanted, 0.02) << at;
        } else {
            EXPECT_EQ(photo->size(), QSize(360, wanted)) << at;
            EXPECT_EQ(label->y(), 410 + wanted + 2 + 8 + 28) << at;
        }
    }
    // Back at the default size without a new frame: the label moves back inside.
    f.window->resize(1200, 780);
    QApplication::processEvents();
    EXPECT_TRUE(f.child<QWidget>("GroupBox2")
                    ->rect()
                    .contains(f.child<QLabel>("Label_compare_result")->geometry()));
}

// The reader's fault text is longer than the label's designed width: the label grows so that it
// reads whole, inside the card column.
TEST(MainWindow, ReaderTextsReadWhole) {
    WindowFixture f;
    f.window->show();
    auto* label = f.child<QLabel>("Label_reader_conn");
    for (const char* text : {"读卡设备驱动异常,请重启！", "读卡设备未连接", "读卡设备已连接"}) {
        f.window->setReaderConnText(text, Qt::red);
        EXPECT_GE(label->width(), label->fontMetrics().horizontalAdvance(text)) << text;
        EXPECT_GE(label->width(), 140) << text;
        EXPECT_TRUE(f.child<QWidget>("GroupBox2")->rect().contains(label->geometry())) << text;
    }
}

// A verified row with a window, a remark and an address that wraps: the tallest detail text.
void addTallestRecord(TForm1& window) {
    window.composed().records().connection().append(
        QStringLiteral("students"),
        {{QStringLiteral("name"), QStringLiteral("欧阳娜娜")},
         {QStringLiteral("gender"), QStringLiteral("女")},
         {QStringLiteral("idsn"), QStringLiteral("11010519620501123X")},
         {QStringLiteral("address"), QStringLiteral("内蒙古自治区呼和浩特市赛罕区大学东街二百三"
                                                    "十五号内蒙古师范大学家属院十二号楼三单元")},
         {QStringLiteral("signstart"), QDateTime(QDate(2026, 5, 4), QTime(8, 0))},
         {QStringLiteral("signstop"), QDateTime(QDate(2026, 5, 4), QTime(20, 0))},
         {QStringLiteral("signtime"), QDateTime(QDate(2026, 5, 4), QTime(9, 0))},
         {QStringLiteral("signres"), QStringLiteral("PASS")},
         {QStringLiteral("score"), 0.91f},
         {QStringLiteral("remark"), QStringLiteral("第三考场")}});
}

// At the smallest window every control of the records page lies inside the page, below the
// detail text; on a taller window the detail pane keeps its designed places.
TEST(MainWindow, EveryRecordsControlLiesInsideThePageAtTheMinimumSize) {
    WindowFixture f;
    addTallestRecord(*f.window);
    f.window->show();
    f.window->SwitchStationState();
    auto* page = f.child<QWidget>("TabSheet_Records");
    auto* text = f.child<QWidget>("RichEdit_Detail");
    auto* group = f.child<QWidget>("GroupBox_db_photos");
    for (const QSize size : {QSize(1200, 780), QSize(1264, 920)}) {
        f.window->resize(size);
        QApplication::processEvents();
        const std::string at = std::to_string(size.width()) + "x" + std::to_string(size.height());
        ASSERT_EQ(f.window->size(), size);
        const QRect shown = page->rect();
        ASSERT_LE(page->mapTo(f.window.get(), shown.bottomLeft()).y(),
                  f.child<QWidget>("RzStatusBar1")->y())
            << at;
        QList<QWidget*> controls;
        for (auto* b : page->findChildren<QAbstractButton*>())
            controls << b;
        for (const char* name :
             {"Edit_Hist_search_idsn", "DateTimePicker_Hist_SearchStart",
              "DateTimePicker_Hist_SearchEnd", "Label_Hist_stastics", "RadioGroup_Hist_scope"})
            controls << f.child<QWidget>(name);
        ASSERT_GE(controls.size(), 18) << at;
        for (QWidget* c : controls) {
            const QRect r(c->mapTo(page, QPoint(0, 0)), c->size());
            EXPECT_TRUE(c->isVisibleTo(page)) << c->objectName().toStdString() << " " << at;
            EXPECT_TRUE(shown.contains(r)) << c->objectName().toStdString() << " " << at;
        }
        EXPECT_LE(text->geometry().bottom(), group->y()) << at;
        if (size.height() >= 920) { // room for the designed places: 11 lines, the group below
            EXPECT_EQ(group->y(), text->height() + 38) << at;
        }
    }
}

// The station's menu answers over the card fields and the records detail text, which would
// otherwise offer their own copy menus.
TEST(MainWindow, StationMenuAnswersOverTheCardFieldsAndTheDetailText) {
    WindowFixture f;
    addTallestRecord(*f.window);
    f.window->show();
    QApplication::processEvents();
    auto menuOver = [&](QWidget* target) {
        const QPoint at = target->rect().center();
        QContextMenuEvent event(QContextMenuEvent::Mouse, at, target->mapToGlobal(at));
        QApplication::sendEvent(target, &event);
        QMenu* shown = nullptr;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* m = qobject_cast<QMenu*>(w); m && m->isVisible())
                shown = shown ? nullptr : m; // exactly one
        if (shown)
            shown->hide();
        return shown;
    };
    auto viewportOf = [](QWidget* w) {
        auto* area = qobject_cast<QAbstractScrollArea*>(w);
        return area ? area->viewport() : w;
    };
    for (const char* name : {"Edit_Id_Sn", "Edit_Id_Name", "Edit_Id_BirthDay", "Memo_Id_Address"})
        EXPECT_EQ(menuOver(viewportOf(f.child<QWidget>(name))), f.window->popupMenu()) << name;
    f.window->SwitchStationState();
    QApplication::processEvents();
    auto* detail = f.child<QWidget>("RichEdit_Detail");
    EXPECT_EQ(menuOver(viewportOf(detail)), f.window->popupMenu());
    // The pane's transparency stays on the pane: a menu or scroll bar under it keeps its colours.
    EXPECT_TRUE(detail->styleSheet().startsWith("QTextEdit#RichEdit_Detail"))
        << detail->styleSheet().toStdString();
}

TEST(MainWindow, BrowseStateListsOnce) {
    WindowFixture f;
    QAbstractItemModel* model = f.child<QTableView>("RzDBGrid_Students")->model();
    int listings = 0;
    QObject::connect(model, &QAbstractItemModel::modelReset, [&] { ++listings; });
    f.window->SwitchStationState();
    EXPECT_EQ(listings, 1);
}

TEST(MainWindow, StateSwitchByPaneAndMenu) {
    WindowFixture f;
    auto* pages = f.child<QStackedWidget>("RzPageControl1");

    f.window->RzStatusPane1Click();
    EXPECT_EQ(pages->currentIndex(), 1);
    EXPECT_EQ(f.pane("RzStatusPane1"), "查询状态");
    EXPECT_FALSE(f.action("PMN_VERI")->isChecked());
    EXPECT_TRUE(f.action("PMN_BROWSE")->isChecked());
    EXPECT_TRUE(f.window->windowFlags().recordsPageShown);

    // Choosing the state already in force changes nothing, not even the check mark.
    f.action("PMN_BROWSE")->trigger();
    EXPECT_EQ(pages->currentIndex(), 1);
    EXPECT_TRUE(f.action("PMN_BROWSE")->isChecked());

    // During an export the pane is ignored; the menu still switches.
    StateTestAccess::setExportRunning(*f.window->findChild<RecordsPage*>(), true);
    f.window->RzStatusPane1Click();
    EXPECT_EQ(pages->currentIndex(), 1);
    f.action("PMN_VERI")->trigger();
    EXPECT_EQ(pages->currentIndex(), 0);
    EXPECT_EQ(f.pane("RzStatusPane1"), "核验状态");
    EXPECT_TRUE(f.action("PMN_VERI")->isChecked());
    EXPECT_FALSE(f.action("PMN_BROWSE")->isChecked());
    EXPECT_FALSE(f.window->windowFlags().recordsPageShown);

    f.action("PMN_VERI")->trigger();
    EXPECT_EQ(pages->currentIndex(), 0);
    EXPECT_TRUE(f.action("PMN_VERI")->isChecked());
}

// Rows enough for an export to be held between them.
void addRosterRows(TForm1& window, int count) {
    for (int i = 0; i < count; ++i)
        window.composed().records().connection().append(
            QStringLiteral("students"),
            {{QStringLiteral("name"), QStringLiteral("人%1").arg(i)},
             {QStringLiteral("idsn"), QStringLiteral("110105194912310021")}});
}

// A click on the state pane is refused while the records page really exports (not a flag set
// by hand) and switches again once the export has ended.
TEST(MainWindow, StatePaneIsRefusedWhileAnExportRuns) {
    WindowFixture f;
    addRosterRows(*f.window, 3);
    auto* pages = f.child<QStackedWidget>("RzPageControl1");
    auto* statePane = f.child<QLabel>("RzStatusPane1");
    auto* page = f.window->findChild<RecordsPage*>();
    ASSERT_NE(page, nullptr);
    test::ScriptedFiles files;
    page->setFileChooser(&files);
    QSemaphore reached, resume;
    const auto unblock = qScopeGuard([&] { resume.release(); }); // a failed check must not hang
    page->setExportRowHook([&](int n) {
        if (n == 2) {
            reached.release();
            resume.acquire();
        }
    });
    f.window->show();
    QTest::mouseClick(statePane, Qt::LeftButton);
    ASSERT_EQ(pages->currentIndex(), 1);

    QSignalSpy finished(page, &RecordsPage::exportFinished);
    files.answers = {f.dir.filePath(QStringLiteral("out.xlsx"))};
    page->RzBitBtn_Hist_ExportExcelClick();
    ASSERT_TRUE(reached.tryAcquire(1, 10000));
    QTest::mouseClick(statePane, Qt::LeftButton);
    EXPECT_EQ(pages->currentIndex(), 1);
    EXPECT_EQ(statePane->text(), "查询状态");
    EXPECT_TRUE(f.window->windowFlags().recordsPageShown);

    // Behind the closing box the export is over: its buttons rest, the abort is off.
    bool atRest = false;
    f.prompter.onShow = [&](const PromptRequest&) {
        atRest = !f.child<QPushButton>("RzBitBtn_Hist_ExportAbort")->isEnabled() &&
                 f.child<QPushButton>("RzBitBtn_Hist_ExportExcel")->isEnabled() &&
                 f.child<QPushButton>("RzBitBtn_Hist_ShowAll")->isEnabled() &&
                 !page->ExportRunning();
    };
    resume.release();
    ASSERT_TRUE(finished.wait(10000));
    EXPECT_EQ(f.prompter.texts(), QStringList{QStringLiteral("EXCEL数据导出成功!")});
    EXPECT_TRUE(atRest);
    QTest::mouseClick(statePane, Qt::LeftButton);
    EXPECT_EQ(pages->currentIndex(), 0);
    EXPECT_EQ(statePane->text(), "核验状态");
}

// Closing while an export runs: the question says so; No leaves the export running, Yes stops
// it as the abort button does (no file) without the export's own closing box.
TEST(MainWindow, CloseDuringAnExportAsksAboutItAndStopsIt) {
    WindowFixture f;
    addRosterRows(*f.window, 5);
    auto* page = f.window->findChild<RecordsPage*>();
    ASSERT_NE(page, nullptr);
    test::ScriptedFiles files;
    page->setFileChooser(&files);
    QSemaphore reached, resume;
    const auto unblock = qScopeGuard([&] { resume.release(); });
    page->setExportRowHook([&](int n) {
        if (n == 2) {
            reached.release();
            resume.acquire();
        }
    });
    f.window->show();
    f.window->SwitchStationState();
    const QString target = f.dir.filePath(QStringLiteral("out.xlsx"));
    files.answers = {target};
    page->RzBitBtn_Hist_ExportExcelClick();
    ASSERT_TRUE(reached.tryAcquire(1, 10000));
    auto* task = page->findChild<ThreadTask*>();
    ASSERT_NE(task, nullptr);

    f.prompter.answerNext(PromptButton::No);
    EXPECT_FALSE(f.window->close());
    ASSERT_EQ(f.prompter.shown.size(), 1);
    EXPECT_EQ(f.prompter.shown[0].text,
              QStringLiteral("EXCEL数据正在导出，退出将中止导出。确定退出吗?"));
    EXPECT_EQ(f.prompter.shown[0].defaultButton, PromptButton::No);
    EXPECT_TRUE(page->exportRunning());

    // The worker goes on only once the stop has been asked for, as a slow row would.
    std::thread worker([&] {
        while (!task->isAbortRequested())
            QThread::msleep(5);
        resume.release();
    });
    f.prompter.clear();
    f.prompter.answerNext(PromptButton::Yes);
    EXPECT_TRUE(f.window->close());
    worker.join();
    EXPECT_FALSE(page->exportRunning());
    EXPECT_EQ(f.prompter.texts(),
              QStringList{QStringLiteral("EXCEL数据正在导出，退出将中止导出。确定退出吗?")});
    QApplication::processEvents();
    EXPECT_EQ(f.prompter.shown.size(), 1) << "a closing box of the stopped export";
    EXPECT_FALSE(QFileInfo::exists(target));
    EXPECT_TRUE(QDir(f.dir.path()).entryList({QStringLiteral("*.xlsx*")}, QDir::Files).isEmpty());
}

// A search by ID takes every result, whatever scope the period listing before it had: the
// scope buttons then show "全部", as the listing does.
TEST(MainWindow, ScopeButtonsShowWhatTheListingShowsAfterASearch) {
    WindowFixture f;
    addTallestRecord(*f.window); // a PASS row at 9:00 today
    f.window->show();
    f.window->SwitchStationState();
    auto* failed = f.child<QAbstractButton>("RadioGroup_Hist_scope_4");
    auto* all = f.child<QAbstractButton>("RadioGroup_Hist_scope_0");
    failed->click();
    f.child<QPushButton>("RzBitBtn_Hist_Search_Period")->click();
    auto* grid = f.window->findChild<QTableView*>();
    ASSERT_NE(grid, nullptr);
    EXPECT_EQ(grid->model()->rowCount(), 0);
    EXPECT_TRUE(failed->isChecked());

    f.child<QLineEdit>("Edit_Hist_search_idsn")->setText(QStringLiteral("11010519620501123X"));
    f.child<QPushButton>("RzBitBtn_Hist_Search_Idsn")->click();
    ASSERT_EQ(grid->model()->rowCount(), 1);
    EXPECT_TRUE(all->isChecked());
    EXPECT_FALSE(failed->isChecked());

    // A refused search changes neither the listing nor the scope shown.
    failed->click();
    f.child<QPushButton>("RzBitBtn_Hist_Search_Period")->click();
    f.child<QLineEdit>("Edit_Hist_search_idsn")->setText(QStringLiteral("123"));
    f.child<QPushButton>("RzBitBtn_Hist_Search_Idsn")->click();
    EXPECT_TRUE(failed->isChecked());
    EXPECT_EQ(f.prompter.texts().last(), QStringLiteral(" 身份证号输入有误！"));
}

TEST(MainWindow, BrowseStateEnablesAfternoonPresetOnlyFromNoon) {
    for (const auto& [time, enabled] :
         {std::pair{QTime(11, 59, 59), false}, std::pair{QTime(12, 0), true}}) {
        WindowFixture f;
        f.clock.set(QDateTime(QDate(2026, 5, 4), time));
        f.window->SwitchStationState();
        EXPECT_EQ(f.child<QWidget>("SpeedButton_Hist_Afternoon")->isEnabled(), enabled)
            << time.toString().toStdString();
    }
}

TEST(MainWindow, ResultPaneIsStatusBarWidthLess880) {
    WindowFixture f;
    f.window->show();
    for (int w : {1200, 1500, 1264}) {
        f.window->resize(w, 800);
        QApplication::processEvents();
        StateTestAccess::devices(f.window->station()).RecomputeViewport = false;
        f.window->FormResize();
        EXPECT_EQ(f.child<QLabel>("RzStatusPane4")->width(), w - 880) << w;
        EXPECT_EQ(f.child<QWidget>("RzStatusBar1")->width(), w);
        EXPECT_TRUE(f.window->station().devices().RecomputeViewport);
    }
}

TEST(MainWindow, ExitQuestionDecidesTheClose) {
    WindowFixture f;
    f.window->show();
    f.prompter.answerNext(PromptButton::No);
    EXPECT_FALSE(f.window->close());
    ASSERT_EQ(f.prompter.shown.size(), 1);
    const PromptRequest& q = f.prompter.shown[0];
    EXPECT_EQ(q.caption, "提示信息");
    EXPECT_EQ(q.text, "         确定退出吗? ");
    EXPECT_EQ(q.buttons, PromptButton::Yes | PromptButton::No);
    EXPECT_EQ(q.defaultButton, PromptButton::No);
    EXPECT_EQ(q.owner, PromptOwner::MainWindow);

    f.prompter.answerNext(PromptButton::Yes);
    EXPECT_TRUE(f.window->close());
}

TEST(MainWindow, ShutdownSavesSettingsAndRemovesCardPhoto) {
    WindowFixture f("[SYSTEM]\nMODE=1\nSENSE=0.9\n");
    QFile photo(f.ctx.paths.inWorking("photo.bmp"));
    ASSERT_TRUE(photo.open(QIODevice::WriteOnly));
    photo.close();
    f.ctx.settings.Sound = false;
    f.window->FormDestroy();
    EXPECT_FALSE(QFile::exists(f.ctx.paths.inWorking("photo.bmp")));
    QFile ini(f.ctx.paths.settingsFile());
    ASSERT_TRUE(ini.open(QIODevice::ReadOnly));
    // The station's lines keep the file's own line ends; the line it adds ends as on Windows.
    EXPECT_EQ(ini.readAll(), "[SYSTEM]\nMODE=1\nSENSE=0.9\nSOUND=0\r\nLIVENESS=1\r\nREVIEW=1\r\n");
}

// Each start-up box belongs to the splash while the splash is up, and both stay above other
// windows: a window manager stacks such a box above the splash, never beneath it.
TEST(Process, StartUpBoxesStandAboveTheSplash) {
    QTemporaryDir runtime;
    qputenv("XDG_RUNTIME_DIR", runtime.path().toUtf8());
    WidgetPrompter prompter;
    SystemClock clock;
    QTemporaryDir dir;
    struct Seen {
        QString caption, text;
        bool splashUp = false, onSplash = false, onTop = false, modal = false;
    };
    QList<Seen> seen;
    QTimer answer;
    answer.setInterval(20);
    QObject::connect(&answer, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || !box->isVisible())
            return;
        TSplashScreen* splash = nullptr;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* s = dynamic_cast<TSplashScreen*>(w))
                splash = s;
        Seen s{box->windowTitle(), box->text()};
        s.splashUp = splash && splash->isVisible();
        s.onSplash = splash && box->windowHandle() &&
                     box->windowHandle()->transientParent() == splash->windowHandle();
        s.onTop = box->windowFlags().testFlag(Qt::WindowStaysOnTopHint);
        s.modal = box->windowModality() == Qt::ApplicationModal;
        seen.append(s);
        box->defaultButton() ? box->defaultButton()->click() : box->accept();
    });
    answer.start();
    {
        StationProcess p(prompter, clock, {dir.path(), "quorvant", dir.path()});
        ASSERT_TRUE(p.start());
        answer.stop();
        p.terminate();
        p.exec();
    }
    QStringList texts;
    for (const Seen& s : seen)
        texts << s.text;
    // First start: a new records file; no reader library in this folder; no camera.
    ASSERT_TRUE(texts.contains("数据文件已重建！")) << texts.join(" | ").toStdString();
    ASSERT_TRUE(texts.contains("本机无可用相机！请检查设备连接！"))
        << texts.join(" | ").toStdString();
    for (const Seen& s : seen) {
        EXPECT_TRUE(s.splashUp) << s.text.toStdString();
        EXPECT_TRUE(s.onSplash) << s.text.toStdString();
        EXPECT_TRUE(s.onTop) << s.text.toStdString();
        EXPECT_TRUE(s.modal) << s.text.toStdString();
    }
}

TEST(Process, SecondInstanceShowsMessageAndNoWindow) {
    QTemporaryDir runtime;
    qputenv("XDG_RUNTIME_DIR", runtime.path().toUtf8());
    SingleInstanceLock first(kInstanceLockName);
    ASSERT_TRUE(first.tryLock());

    test::ScriptedPrompter prompter;
    SystemClock clock;
    QTemporaryDir dir;
    StationProcess second(prompter, clock, {dir.path(), "quorvant", dir.path()});
    EXPECT_FALSE(second.start());
    EXPECT_EQ(prompter.texts(), QStringList({"      应用程序已经运行！"}));
    EXPECT_EQ(prompter.shown[0].icon, PromptIcon::Error);
    EXPECT_EQ(second.mainWindow(), nullptr);
    for (QWidget* w : QApplication::topLevelWidgets())
        EXPECT_FALSE(w->isVisible()) << w->objectName().toStdString();
}

// Two copies on one working folder would share its records file and the reader: a copy started
// with another runtime folder (autostart and a terminal) or by another user is refused too.
TEST(Process, ASecondCopyOnTheSameWorkingFolderIsRefusedWhateverItsRuntimeFolder) {
    const QByteArray saved = qgetenv("XDG_RUNTIME_DIR");
    const auto restore = qScopeGuard([&] { qputenv("XDG_RUNTIME_DIR", saved); });
    QTemporaryDir firstRuntime, secondRuntime, working;
    SystemClock clock;
    test::ScriptedPrompter firstPrompter;
    qputenv("XDG_RUNTIME_DIR", firstRuntime.path().toUtf8());
    auto first = std::make_unique<StationProcess>(
        firstPrompter, clock, StationPaths{working.path(), "quorvant", working.path()});
    ASSERT_TRUE(first->start());

    qputenv("XDG_RUNTIME_DIR", secondRuntime.path().toUtf8());
    test::ScriptedPrompter prompter;
    StationProcess second(prompter, clock, {working.path(), "quorvant", working.path()});
    EXPECT_FALSE(second.start());
    EXPECT_EQ(prompter.texts(), QStringList({"      应用程序已经运行！"}));
    EXPECT_EQ(second.mainWindow(), nullptr);
    // The per-user lock of the second runtime folder was not taken for the refused copy.
    SingleInstanceLock perUser(kInstanceLockName);
    EXPECT_TRUE(perUser.tryLock());

    first->terminate();
    first->exec();
    first.reset();
    // Once the first copy has ended, the folder is free.
    SingleInstanceLock folder(kFolderLockName, working.path());
    EXPECT_TRUE(folder.tryLock());
}

TEST(Process, WithoutRuntimeFolderTheLockIsPerUser) {
    QTemporaryDir tmp;
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    const QByteArray tmpdir = qgetenv("TMPDIR");
    qunsetenv("XDG_RUNTIME_DIR");
    qputenv("TMPDIR", tmp.path().toUtf8());
    {
        // Another user's station holds the lock in the shared temporary folder.
        QFile theirs(
            tmp.filePath(QString::fromLatin1(kInstanceLockName) + QStringLiteral(".lock")));
        ASSERT_TRUE(theirs.open(QIODevice::ReadWrite));
        ASSERT_EQ(::flock(theirs.handle(), LOCK_EX | LOCK_NB), 0);

        SingleInstanceLock mine(kInstanceLockName);
        EXPECT_TRUE(mine.tryLock()) << SingleInstanceLock::lockFolder().toStdString();
        SingleInstanceLock second(kInstanceLockName);
        EXPECT_FALSE(second.tryLock()) << "this user's second copy is still refused";
        EXPECT_EQ(QFileInfo(SingleInstanceLock::lockFolder()).ownerId(), ::geteuid());
        EXPECT_EQ(QFile::permissions(SingleInstanceLock::lockFolder()) &
                      (QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther |
                       QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup),
                  QFileDevice::Permissions());
    }
    qputenv("XDG_RUNTIME_DIR", runtime);
    if (tmpdir.isNull())
        qunsetenv("TMPDIR");
    else
        qputenv("TMPDIR", tmpdir);
}

TEST(Process, SplashStaysAtLeastMinimumAndLockIsReleased) {
    QTemporaryDir runtime;
    qputenv("XDG_RUNTIME_DIR", runtime.path().toUtf8());
    test::ScriptedPrompter prompter;
    SystemClock clock;
    QTemporaryDir dir;
    {
        StationProcess p(prompter, clock, {dir.path(), "quorvant", dir.path()});
        ASSERT_TRUE(p.start());
        EXPECT_GE(p.splashShownMs(), 1600);
        EXPECT_LT(p.splashShownMs(), 5000);
        ASSERT_NE(p.mainWindow(), nullptr);
        SingleInstanceLock other(kInstanceLockName);
        EXPECT_FALSE(other.tryLock());
        p.terminate();
        p.exec();
    }
    SingleInstanceLock after(kInstanceLockName);
    EXPECT_TRUE(after.tryLock());
}

// The real program in a folder of its own: SIGTERM runs the ordered shutdown, which writes the
// settings file, and the process ends promptly.
TEST(Process, SigtermSavesSettings) {
    QTemporaryDir dir;
    const QString exe = dir.filePath("quorvant");
    ASSERT_TRUE(QFile::copy(QStringLiteral(QV_BIN_DIR "/quorvant"), exe));
    QFile::setPermissions(exe, QFile::permissions(exe) | QFile::ExeOwner);

    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("XDG_RUNTIME_DIR", dir.path());
    p.setProcessEnvironment(env);
    p.setWorkingDirectory(dir.path());
    p.start(exe, {});
    ASSERT_TRUE(p.waitForStarted());
    // The handlers are in place once start-up runs; a loaded machine may take seconds to get
    // there. Then past the splash, into the event loop: the splash's end, or a start-up box
    // waiting for its answer.
    QByteArray journal;
    QElapsedTimer starting;
    starting.start();
    const auto running = [&] {
        return journal.contains("start-up in") &&
               (journal.contains("splash shown for") || journal.contains("box ["));
    };
    while (!running() && starting.elapsed() < 30000) {
        p.waitForReadyRead(200);
        journal += p.readAllStandardError();
    }
    ASSERT_TRUE(running()) << journal.toStdString();
    ::kill(static_cast<pid_t>(p.processId()), SIGTERM);
    QElapsedTimer t;
    t.start();
    ASSERT_TRUE(p.waitForFinished(5000));
    EXPECT_LT(t.elapsed(), 2000);
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
    QFile ini(dir.filePath("quorvant.ini"));
    ASSERT_TRUE(ini.open(QIODevice::ReadOnly))
        << (journal + p.readAllStandardError()).toStdString();
    EXPECT_EQ(ini.readAll(),
              "[SYSTEM]\r\nMODE=0\r\nSENSE=0.82\r\nSOUND=1\r\nLIVENESS=1\r\nREVIEW=1\r\n");
}

TEST(VoiceClips, AreStereo16BitPcmAt44100) {
    for (VoiceClip c : {VoiceClip::Pass, VoiceClip::Fail, VoiceClip::Look, VoiceClip::Range,
                        VoiceClip::NoMan, VoiceClip::TurnLeft, VoiceClip::TurnRight}) {
        const QByteArray wav = loadClip(c);
        ASSERT_GT(wav.size(), 44) << clipResourceName(c);
        EXPECT_EQ(wav.left(4), "RIFF");
        EXPECT_EQ(wav.mid(8, 8), "WAVEfmt ");
        auto u16 = [&](int at) { return qFromLittleEndian<quint16>(wav.constData() + at); };
        auto u32 = [&](int at) { return qFromLittleEndian<quint32>(wav.constData() + at); };
        EXPECT_EQ(u16(20), 1) << "PCM";
        EXPECT_EQ(u16(22), 2) << "stereo";
        EXPECT_EQ(u32(24), 44100u);
        EXPECT_EQ(u16(34), 16);
        const double seconds = (wav.size() - 44) / (44100.0 * 4);
        EXPECT_GT(seconds, 0.8) << clipResourceName(c);
        EXPECT_LT(seconds, 2.0) << clipResourceName(c);
    }
}

// Qt's own texts read Chinese: the standard buttons of every box and the file dialogs. No
// display name is set, so nothing is appended to window titles and captions.
TEST(Application, QtTextsReadChineseAndTitlesStayExact) {
    ASSERT_TRUE(loadQtTranslation(*QCoreApplication::instance()))
        << "qtbase_zh_CN.qm missing: install qt6-translations-l10n (tools/setup.sh)";
    setUpApplication(*QCoreApplication::instance());
    EXPECT_EQ(QGuiApplication::applicationDisplayName(), QCoreApplication::applicationName());

    QMessageBox box(QMessageBox::Information, "提示信息", "数据文件已重建！");
    const std::pair<QMessageBox::StandardButton, QString> buttons[] = {
        {QMessageBox::Ok, "确定"},
        {QMessageBox::Yes, "是"},
        {QMessageBox::No, "否"},
        {QMessageBox::Cancel, "取消"}};
    for (const auto& [button, caption] : buttons) {
        QString text = box.addButton(button)->text();
        text.remove('&');
        EXPECT_TRUE(text.startsWith(caption)) << text.toStdString();
    }
    EXPECT_EQ(box.windowTitle(), "提示信息");

    QFileDialog dialog(nullptr, "导出", QDir::tempPath(), "Excel (*.xlsx)");
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    auto* dialogButtons = dialog.findChild<QDialogButtonBox*>();
    ASSERT_NE(dialogButtons, nullptr);
    for (QAbstractButton* b : dialogButtons->buttons()) {
        QString text = b->text();
        text.remove('&');
        EXPECT_FALSE(text.contains(QRegularExpression("[A-Za-z]{2,}"))) << text.toStdString();
    }
}

// Everything shown reads Chinese: the file dialogs' lists (types, sizes, dates) and the
// pickers' calendar. Numbers the station writes never go through the display locale.
TEST(Application, FileDialogsAndCalendarsReadChinese) {
    setUpApplication(*QCoreApplication::instance());
    EXPECT_EQ(QLocale().language(), QLocale::Chinese);
    EXPECT_EQ(QLocale().territory(), QLocale::China);
    EXPECT_EQ(QString::number(1234.5), "1234.5");

    QTemporaryDir dir;
    QDir(dir.path()).mkdir("名单");
    QFile file(dir.filePath("roster.xlsx"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(5000, 'x'));
    file.close();

    QFileDialog dialog(nullptr, "导入", dir.path(), "Excel (*.xlsx)");
    speakChinese(dialog);
    ASSERT_TRUE(dialog.testOption(QFileDialog::DontUseNativeDialog));
    auto* list = dialog.findChild<QTreeView*>("treeView");
    ASSERT_NE(list, nullptr);
    QAbstractItemModel* model = list->model();
    const QModelIndex root = list->rootIndex();
    ASSERT_TRUE(QTest::qWaitFor([&] { return model->rowCount(root) == 2; }, 5000));
    QMap<QString, QStringList> rows;
    for (int r = 0; r < model->rowCount(root); ++r)
        for (int c = 0; c < 4; ++c)
            rows[model->index(r, 0, root).data().toString()]
                << model->index(r, c, root).data().toString();
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(rows["名单"].value(2), "文件夹");
    EXPECT_EQ(rows["roster.xlsx"].value(1), "4.9 KB");
    EXPECT_EQ(rows["roster.xlsx"].value(2), "XLSX 文件");
    for (const QStringList& row : rows)
        EXPECT_FALSE(row.value(3).contains(QRegularExpression("[A-Za-z]")))
            << row.value(3).toStdString();
    // At the dialog's own size, in the station's font, every size, type and date reads whole.
    dialog.setFont(stationFont(15));
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    QApplication::processEvents();
    // The style keeps a margin on either side of an item's text and elides what does not fit.
    const int margins =
        2 * (list->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, list) + 1);
    for (const QStringList& row : rows)
        for (int c = 1; c < 4; ++c)
            EXPECT_GE(list->columnWidth(c),
                      list->fontMetrics().horizontalAdvance(row.value(c)) + margins)
                << row.value(c).toStdString();
    dialog.hide();

    QCalendarWidget calendar;
    EXPECT_EQ(calendar.locale().language(), QLocale::Chinese);
    EXPECT_FALSE(calendar.locale().monthName(5).contains(QRegularExpression("[A-Za-z]")));
}

// The designed size where the screen allows it; on a shorter screen the height the screen
// leaves beside a window manager's frame, never the width (the status bar needs it).
TEST(Application, FittedWindowSize) {
    const struct {
        QSize available, window;
    } cases[] = {{{1280, 1024}, {1200, 780}},
                 {{1920, 1080}, {1200, 780}},
                 {{1280, 824}, {1200, 780}},
                 {{1366, 768}, {1200, 724}},
                 {{1280, 720}, {1200, 676}},
                 {{1366, 741}, {1200, 697}},
                 {{}, {1200, 780}}};
    for (const auto& c : cases)
        EXPECT_EQ(fittedWindowSize(c.available), c.window)
            << c.available.width() << "x" << c.available.height();
}
