// The waiting window and the boxes of a query on real windows (offscreen).

#include "app/waiting_overlay.h"
#include "app/widget_prompter.h"
#include "online/qt_http_transport.h"
#include "online/service_wire.h"
#include "raw_http_server.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <atomic>
#include <gtest/gtest.h>
#include <thread>

namespace qv::test {
namespace {

bool overlayVisible() {
    for (const QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == "TForm7" && w->isVisible())
            return true;
    return false;
}

// Watches the whole application: when the waiting window is painted, and what is on the screen
// when a box comes up (which it then answers).
class Watch final : public QObject {
public:
    explicit Watch(const ServiceState& service) : service_(service) {
        clock.start();
        qApp->installEventFilter(this);
    }
    ~Watch() override { qApp->removeEventFilter(this); }

    QElapsedTimer clock;
    QList<qint64> overlayPaints; // ms since the start
    qint64 boxAt = -1;
    QString boxText;
    bool overlayAtBox = false;
    bool inFlightAtBox = false;

protected:
    bool eventFilter(QObject* o, QEvent* e) override {
        auto* w = qobject_cast<QWidget*>(o);
        if (!w)
            return false;
        if (e->type() == QEvent::Paint && w->window()->objectName() == "TForm7")
            overlayPaints << clock.elapsed();
        if (auto* box = qobject_cast<QMessageBox*>(w); box && e->type() == QEvent::Show) {
            boxAt = clock.elapsed();
            boxText = box->text();
            overlayAtBox = overlayVisible();
            inFlightAtBox = service_.queryInFlight;
            QTimer::singleShot(200, box, [box] { box->accept(); });
        }
        return false;
    }

private:
    const ServiceState& service_;
};

// A station's window with its waiting window and a service client asking the given address.
struct QueryRig {
    QueryRig(const QString& baseUrl, std::chrono::milliseconds timeout)
        : waiting(&mainWindow), client({transport, prompter, service, count, machineId, &waiting},
                                       settingsFor(baseUrl, timeout)) {
        mainWindow.resize(600, 400);
        mainWindow.show();
        prompter.setMainWindow(&mainWindow);
    }
    static ServiceSettings settingsFor(const QString& baseUrl, std::chrono::milliseconds timeout) {
        ServiceSettings settings;
        settings.baseUrl = QUrl(baseUrl);
        settings.timeout = timeout;
        return settings;
    }

    QWidget mainWindow;
    WidgetPrompter prompter;
    WaitingOverlay waiting;
    QtHttpTransport transport;
    ServiceState service;
    const int64_t count = 0;
    const QString machineId = QStringLiteral("0123456789ABCDEF0123456789ABCDEF");
    ServiceClient client;
};

TEST(WaitingOverlay, PaintedWhileTheServiceIsSilentAndGoneBeforeTheBox) {
    RawHttpServer silent([](const QByteArray&) { return RawHttpServer::Answer::silence(); });
    QueryRig rig(silent.baseUrl(), std::chrono::milliseconds(1500));
    ServiceState& service = rig.service;

    Watch watch(service);
    EXPECT_FALSE(rig.client.QueryService(QStringLiteral("regist")));

    EXPECT_EQ(watch.boxText, "网络通信故障！");
    EXPECT_GE(watch.boxAt, 1400);
    // Painted all along the wait, not once before it: the animation goes on.
    qsizetype duringWait = 0;
    for (const qint64 at : watch.overlayPaints)
        duringWait += at >= 300 && at < 1400 ? 1 : 0;
    EXPECT_GE(duringWait, 5) << "paints at " << watch.overlayPaints.size();
    // The box stands alone, and the timers run again behind it.
    EXPECT_FALSE(watch.overlayAtBox);
    EXPECT_FALSE(watch.inFlightAtBox);
    EXPECT_FALSE(overlayVisible());
}

// While the answer is awaited the station's other work (a timer, a call the hall link's worker
// queues) waits too, and runs once the query has returned: no handler runs inside a query.
TEST(WaitingOverlay, NothingElseRunsWhileTheAnswerIsAwaited) {
    QObject gui;
    std::atomic<bool> requestArrived{false};
    bool queryReturned = false;
    bool queuedRan = false;
    QStringList ranInside;
    RawHttpServer slow([&](const QByteArray&) {
        requestArrived = true;
        QMetaObject::invokeMethod(
            &gui,
            [&] {
                if (!queryReturned)
                    ranInside << "queued call";
                queuedRan = true;
            },
            Qt::QueuedConnection);
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        return RawHttpServer::Answer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close",
                                     "{}");
    });
    int ticksAfter = 0;
    QTimer ticking;
    ticking.setInterval(10);
    QObject::connect(&ticking, &QTimer::timeout, &gui, [&] {
        if (requestArrived && !queryReturned)
            ranInside << "timer";
        ticksAfter += queryReturned ? 1 : 0;
    });
    ticking.start();

    QueryRig rig(slow.baseUrl(), std::chrono::milliseconds(10000));

    Watch watch(rig.service);
    EXPECT_TRUE(rig.client.QueryService(QStringLiteral("regist")));
    queryReturned = true;
    EXPECT_TRUE(requestArrived);
    EXPECT_TRUE(ranInside.isEmpty()) << ranInside.join(", ").toStdString();
    // The waiting window went on painting meanwhile.
    EXPECT_GE(watch.overlayPaints.size(), 5);

    QElapsedTimer clock;
    clock.start();
    while ((!queuedRan || ticksAfter == 0) && clock.elapsed() < 2000)
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_TRUE(queuedRan);
    EXPECT_GT(ticksAfter, 0);
}

TEST(WidgetPrompterBox, ALongTextScrollsAndTheBoxStaysOnTheScreen) {
    QWidget mainWindow;
    mainWindow.resize(600, 400);
    mainWindow.show();
    WidgetPrompter prompter;
    prompter.setMainWindow(&mainWindow);
    const QString text = QStringLiteral("服务回复：") + QString(3000, QChar(0x56DE)) + "完";
    const QRect screen = mainWindow.screen()->availableGeometry();
    bool checked = false;
    QTimer::singleShot(300, [&] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* box = qobject_cast<QMessageBox*>(w);
            if (!box || !box->isVisible())
                continue;
            checked = true;
            EXPECT_TRUE(screen.contains(box->frameGeometry())) << box->height();
            for (const auto b : {QMessageBox::Yes, QMessageBox::No}) {
                const QAbstractButton* button = box->button(b);
                ASSERT_NE(button, nullptr);
                EXPECT_TRUE(button->isVisible());
                EXPECT_TRUE(
                    screen.contains(QRect(button->mapToGlobal(QPoint(0, 0)), button->size())));
            }
            // The whole text is there to read, in its scrolling area.
            const auto* shown = box->findChild<QLabel*>("PromptText");
            ASSERT_NE(shown, nullptr);
            EXPECT_TRUE(shown->isVisible());
            EXPECT_EQ(shown->text(), text);
            EXPECT_EQ(box->text(), text);
            box->button(QMessageBox::No)->click();
        }
    });
    EXPECT_FALSE(prompter.confirm(QStringLiteral("提示"), text, PromptIcon::Question));
    EXPECT_TRUE(checked);

    // A short text keeps the plain box.
    QTimer::singleShot(300, [&] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) {
                EXPECT_EQ(box->findChild<QLabel*>("PromptText"), nullptr);
                box->accept();
            }
    });
    prompter.information(QStringLiteral("提示"), QStringLiteral("您的留言已收到！"));
}

} // namespace
} // namespace qv::test
