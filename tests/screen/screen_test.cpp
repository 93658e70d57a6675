// The station as the operator sees it on a real X display with a window manager: the program
// runs under Xvfb and openbox, and the test reads the window manager's stacking order, the
// windows' names and frames the way any X client can. The tests run once on each screen size
// below, each on a virtual screen of its own. Without xvfb-run, openbox, xprop, xwininfo or
// xdotool the tests skip.
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMargins>
#include <QProcess>
#include <QRect>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <csignal>
#include <cstdio>
#include <gtest/gtest.h>
#include <unistd.h>
#include <vector>

namespace {

// Set in the run on a virtual screen: that screen's size, "WxH".
constexpr const char* kInner = "QV_SCREEN_TEST_INNER";
// A common desk screen, the commonest laptop screen, and a small one.
const QSize kScreens[] = {{1280, 1024}, {1366, 768}, {1280, 720}};

QSize innerScreen() {
    const QStringList wh = qEnvironmentVariable(kInner).split('x');
    return wh.size() == 2 ? QSize(wh[0].toInt(), wh[1].toInt()) : QSize();
}

QString run(const QString& program, const QStringList& args) {
    QProcess p;
    p.start(program, args);
    p.waitForFinished(5000);
    return QString::fromUtf8(p.readAllStandardOutput());
}

struct XWindow {
    QString id;
    QString name;
    QString type;
    QString transientFor;
    QString state;
};

QStringList stackingBottomUp() {
    const QString out = run("xprop", {"-root", "_NET_CLIENT_LIST_STACKING"});
    QStringList ids;
    static const QRegularExpression hex("0x[0-9a-f]+");
    for (auto m = hex.globalMatch(out); m.hasNext();)
        ids << m.next().captured(0);
    return ids;
}

XWindow describe(const QString& id) {
    const QString out = run("xprop", {"-id", id, "_NET_WM_NAME", "_NET_WM_WINDOW_TYPE",
                                      "WM_TRANSIENT_FOR", "_NET_WM_STATE"});
    XWindow w{id, {}, {}, {}, {}};
    for (const QString& line : out.split('\n')) {
        const int eq = line.indexOf(" = ");
        const int colon = line.indexOf(": ");
        if (line.startsWith("_NET_WM_NAME") && eq > 0) {
            w.name = line.mid(eq + 3);
            if (w.name.startsWith('"') && w.name.endsWith('"'))
                w.name = w.name.mid(1, w.name.size() - 2);
        } else if (line.startsWith("_NET_WM_WINDOW_TYPE") && eq > 0) {
            w.type = line.mid(eq + 3);
        } else if (line.startsWith("WM_TRANSIENT_FOR") && colon > 0) {
            w.transientFor = line.mid(line.lastIndexOf(' ') + 1);
        } else if (line.startsWith("_NET_WM_STATE") && eq > 0) {
            w.state = line.mid(eq + 3);
        }
    }
    return w;
}

std::vector<XWindow> windows() {
    std::vector<XWindow> out;
    for (const QString& id : stackingBottomUp())
        out.push_back(describe(id));
    return out;
}

// Client area position and size as the X server has it.
QRect clientGeometry(const QString& id) {
    const QString out = run("xwininfo", {"-id", id});
    auto number = [&](const char* key) {
        const QRegularExpression re(QString::fromLatin1(key) + ":\\s+(-?\\d+)");
        return re.match(out).captured(1).toInt();
    };
    return {number("Absolute upper-left X"), number("Absolute upper-left Y"), number("Width"),
            number("Height")};
}

// What the window manager draws around a client: left, right, top, bottom.
QMargins frameExtents(const QString& id) {
    const QString out = run("xprop", {"-id", id, "_NET_FRAME_EXTENTS"});
    static const QRegularExpression re("=\\s*(\\d+),\\s*(\\d+),\\s*(\\d+),\\s*(\\d+)");
    const auto m = re.match(out);
    if (!m.hasMatch())
        return {};
    return {m.captured(1).toInt(), m.captured(3).toInt(), m.captured(2).toInt(),
            m.captured(4).toInt()};
}

template <class Pred> bool waitFor(Pred pred, int ms) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
        if (pred())
            return true;
        QThread::msleep(100);
    }
    return false;
}

int indexOf(const std::vector<XWindow>& ws, const QString& id) {
    for (size_t i = 0; i < ws.size(); ++i)
        if (ws[i].id == id)
            return static_cast<int>(i);
    return -1;
}

class ScreenTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (qEnvironmentVariableIsEmpty(kInner))
            GTEST_SKIP() << "needs xvfb-run, openbox, xprop, xwininfo and xdotool";
    }

    // The real program alone in a folder: first start, no reader library, no camera.
    void startStation() {
        exe_ = dir_.filePath("quorvant");
        ASSERT_TRUE(QFile::copy(QStringLiteral(QV_BIN_DIR "/quorvant"), exe_));
        QFile::setPermissions(exe_, QFile::permissions(exe_) | QFile::ExeOwner);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "xcb");
        env.insert("XDG_RUNTIME_DIR", dir_.path());
        station_.setProcessEnvironment(env);
        station_.setWorkingDirectory(dir_.path());
        station_.setStandardErrorFile(dir_.filePath("journal.txt"));
        station_.start(exe_, {});
        ASSERT_TRUE(station_.waitForStarted());
    }
    void TearDown() override {
        if (station_.state() != QProcess::NotRunning) {
            ::kill(static_cast<pid_t>(station_.processId()), SIGTERM);
            if (!station_.waitForFinished(5000))
                station_.kill();
        }
    }

    QString journal() const {
        QFile f(dir_.filePath("journal.txt"));
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }

    QTemporaryDir dir_;
    QString exe_;
    QProcess station_;
};

// The first-start box and the no-camera box come up while the splash is on the screen: the
// window manager must stack each above the splash. Captions and the main window's title are
// exactly the station's own, and the main window sits in the middle of the screen.
TEST_F(ScreenTest, StartUpBoxesAboveTheSplashExactTitlesCentredWindow) {
    const QSize screen = innerScreen();
    if (screen != kScreens[0])
        GTEST_SKIP() << "the designed size is checked on the large screen";
    startStation();
    QStringList captions;
    const QString title = QStringLiteral("人证合一 核验系统V1.0");

    int boxes = 0;
    QString mainId;
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 90000 && mainId.isEmpty()) {
        const std::vector<XWindow> ws = windows();
        const XWindow* box = nullptr;
        const XWindow* splash = nullptr;
        for (const XWindow& w : ws) {
            if (w.type.contains("_NET_WM_WINDOW_TYPE_SPLASH"))
                splash = &w;
            else if (w.type.contains("_NET_WM_WINDOW_TYPE_DIALOG"))
                box = &w;
            else if (w.name.startsWith(QStringLiteral("人证合一")))
                mainId = w.id;
        }
        for (const XWindow& w : ws)
            EXPECT_FALSE(w.name.contains(QStringLiteral("—"))) << w.name.toStdString();
        if (box) {
            ++boxes;
            captions << box->name;
            ASSERT_NE(splash, nullptr) << "a start-up box after the splash went";
            EXPECT_GT(indexOf(ws, box->id), indexOf(ws, splash->id))
                << "box " << box->id.toStdString() << " beneath the splash";
            EXPECT_EQ(box->transientFor.toStdString(), splash->id.toStdString());
            EXPECT_TRUE(box->state.contains("_NET_WM_STATE_ABOVE")) << box->state.toStdString();
            // Answer it as the operator does.
            run("xdotool", {"windowactivate", "--sync", box->id});
            run("xdotool", {"key", "--window", box->id, "Return"});
            const QString answered = box->id;
            waitFor([&] { return !stackingBottomUp().contains(answered); }, 5000);
            continue;
        }
        QThread::msleep(100);
    }
    // Records file made, no service, no reader library here, no camera on this display; each
    // caption exactly the station's own.
    EXPECT_GE(boxes, 2) << journal().toStdString();
    EXPECT_TRUE(captions.contains(QStringLiteral("提示信息"))) << captions.join('|').toStdString();
    for (const QString& c : captions)
        EXPECT_TRUE(c == QStringLiteral("提示信息") || c == QStringLiteral("提示") ||
                    c == QStringLiteral("错误信息"))
            << c.toStdString();
    ASSERT_FALSE(mainId.isEmpty()) << "no main window";
    ASSERT_TRUE(waitFor([&] { return describe(mainId).name == title; }, 5000))
        << describe(mainId).name.toStdString();
    ASSERT_TRUE(waitFor([&] { return clientGeometry(mainId).width() == 1200; }, 5000));
    const QRect client = clientGeometry(mainId);
    EXPECT_EQ(client.size(), QSize(1200, 780));
    EXPECT_LE(std::abs(client.center().x() - screen.width() / 2), 2) << client.x();
    // The title bar sits above the client area: allow for it.
    EXPECT_LE(std::abs(client.center().y() - screen.height() / 2), 20) << client.y();
}

// On every screen the whole window, its title bar included, lies on the screen, and with it
// the status bar along the client area's foot; a screen too small for the designed size gets
// a window as wide as designed and as tall as the screen leaves.
TEST_F(ScreenTest, WindowWithItsFrameAndStatusBarInsideTheScreen) {
    const QSize screen = innerScreen();
    startStation();
    QString mainId;
    QElapsedTimer t;
    t.start();
    QStringList seen; // the last look, for the failure message
    // Generous: under a loaded machine the engine's start alone has taken most of half a minute.
    while (t.elapsed() < 90000 && mainId.isEmpty()) {
        seen.clear();
        for (const XWindow& w : windows()) {
            seen << w.id + " " + w.name + " " + w.type;
            if (w.type.contains("_NET_WM_WINDOW_TYPE_DIALOG")) {
                run("xdotool", {"windowactivate", "--sync", w.id});
                run("xdotool", {"key", "--window", w.id, "Return"});
            } else if (w.name == QStringLiteral("人证合一 核验系统V1.0")) {
                mainId = w.id;
            }
        }
        QThread::msleep(100);
    }
    ASSERT_FALSE(mainId.isEmpty())
        << "no main window; windows: " << seen.join(" | ").toStdString() << "\n"
        << journal().toStdString();
    // Placed once it is shown: wait until the window manager's view of it stands still.
    QRect client;
    ASSERT_TRUE(waitFor(
        [&] {
            const QRect before = clientGeometry(mainId);
            QThread::msleep(300);
            client = clientGeometry(mainId);
            return client == before && client.width() > 0 && !frameExtents(mainId).isNull();
        },
        10000));
    const QMargins extents = frameExtents(mainId);
    EXPECT_GT(extents.top(), 0) << "no title bar";
    const QRect frame = client.marginsAdded(extents);
    const QRect onScreen(QPoint(0, 0), screen);
    EXPECT_TRUE(onScreen.contains(frame))
        << "frame " << frame.x() << "," << frame.y() << " " << frame.width() << "x"
        << frame.height() << " on " << screen.width() << "x" << screen.height();
    if (screen.height() < 780 + extents.top() + extents.bottom()) {
        EXPECT_EQ(client.width(), 1200);
        EXPECT_GE(frame.height(), screen.height() * 9 / 10) << frame.height();
    } else {
        EXPECT_EQ(client.size(), QSize(1200, 780));
    }
}

bool haveTools() {
    for (const char* tool : {"xvfb-run", "openbox", "xprop", "xwininfo", "xdotool"})
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
            return false;
    return true;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (qEnvironmentVariableIsEmpty(kInner) && haveTools()) {
        // Run again on each virtual screen, one after the other.
        int failed = 0;
        for (const QSize& screen : kScreens) {
            const QString size = QStringLiteral("%1x%2").arg(screen.width()).arg(screen.height());
            QProcess inner;
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert(kInner, size);
            inner.setProcessEnvironment(env);
            inner.setProcessChannelMode(QProcess::ForwardedChannels);
            QStringList args{"-a", "-s", QStringLiteral("-screen 0 %1x24").arg(size), argv[0]};
            for (int i = 1; i < argc; ++i)
                args << QString::fromLocal8Bit(argv[i]);
            std::printf("== on a %s screen\n", qPrintable(size));
            std::fflush(stdout);
            inner.start("xvfb-run", args);
            if (!inner.waitForFinished(300000) || inner.exitStatus() != QProcess::NormalExit ||
                inner.exitCode() != 0)
                ++failed;
        }
        return failed == 0 ? 0 : 1;
    }
    ::testing::InitGoogleTest(&argc, argv);
    QProcess wm;
    if (!qEnvironmentVariableIsEmpty(kInner)) {
        wm.start("openbox", {"--sm-disable"});
        wm.waitForStarted();
        waitFor(
            [] {
                return run("xprop", {"-root", "_NET_SUPPORTING_WM_CHECK"}).contains("0x");
            },
            10000);
    }
    const int result = RUN_ALL_TESTS();
    if (wm.state() != QProcess::NotRunning) {
        wm.terminate();
        wm.waitForFinished(3000);
    }
    return result;
}
