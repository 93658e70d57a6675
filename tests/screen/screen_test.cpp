// The station as the operator sees it on a real X display with a window manager: the program
// runs under Xvfb and openbox, and the test reads the window manager's stacking order and the
// windows' names the way any X client can. Without xvfb-run, openbox, xprop or xdotool the
// tests skip.
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRect>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <csignal>
#include <gtest/gtest.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char* kInner = "QV_SCREEN_TEST_INNER";
constexpr QSize kScreen(1280, 1024);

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
    startStation();
    QStringList captions;
    const QString title = QStringLiteral("人证合一 核验系统V1.0");

    int boxes = 0;
    QString mainId;
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 30000 && mainId.isEmpty()) {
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
    EXPECT_LE(std::abs(client.center().x() - kScreen.width() / 2), 2) << client.x();
    // The title bar sits above the client area: allow for it.
    EXPECT_LE(std::abs(client.center().y() - kScreen.height() / 2), 20) << client.y();
}

bool haveTools() {
    for (const char* tool : {"xvfb-run", "openbox", "xprop", "xwininfo", "xdotool"})
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
            return false;
    return true;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<char*> original(argv, argv + argc);
    original.push_back(nullptr);
    if (qEnvironmentVariableIsEmpty(kInner) && haveTools()) {
        // Run again under a virtual screen of its own.
        qputenv(kInner, "1");
        std::vector<const char*> args{"xvfb-run", "-a", "-s", "-screen 0 1280x1024x24"};
        for (int i = 0; i < argc; ++i)
            args.push_back(original[static_cast<size_t>(i)]);
        args.push_back(nullptr);
        ::execvp("xvfb-run", const_cast<char* const*>(args.data()));
        qunsetenv(kInner); // exec failed: skip
    }
    QCoreApplication app(argc, argv);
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
