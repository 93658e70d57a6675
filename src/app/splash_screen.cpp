#include "splash_screen.h"

#include <QEvent>
#include <QGuiApplication>
#include <QPainter>
#include <QScreen>
#include <QWindow>

namespace qv {

TSplashScreen::TSplashScreen(QWidget* parent)
    : QWidget(parent, Qt::SplashScreen | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
    setObjectName("TSplashScreen");
    setFixedSize(500, 300);
    timer_.setSingleShot(true);
    timer_.setTimerType(Qt::PreciseTimer); // a coarse timer may fire 5 % early
    // unguarded: sets two members; nothing in it can throw
    connect(&timer_, &QTimer::timeout, this, [this] {
        timer_.stop();
        Completed = true;
    });
    exposureWait_.setSingleShot(true);
    // unguarded: starts a timer; nothing in it can throw
    connect(&exposureWait_, &QTimer::timeout, this, &TSplashScreen::startShowing);
    if (const QScreen* s = QGuiApplication::primaryScreen())
        move(s->geometry().center() - rect().center());
}

void TSplashScreen::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (shownOnce_)
        return;
    shownOnce_ = true;
    Completed = false;
    picture_.load(":/BMP_SPLASH");
    if (QWindow* w = windowHandle())
        w->installEventFilter(this);
    exposureWait_.start(kExposureWaitMs);
}

bool TSplashScreen::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Expose && watched == windowHandle() && windowHandle()->isExposed())
        startShowing();
    return QWidget::eventFilter(watched, event);
}

void TSplashScreen::startShowing() {
    exposureWait_.stop();
    if (shown_.isValid())
        return;
    shown_.start();
    timer_.start(kMinimumShowMs);
}

void TSplashScreen::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), Qt::black);
    if (picture_.isNull())
        return;
    const QPixmap scaled = picture_.scaled(size(), Qt::KeepAspectRatio, Qt::SmoothTransformation);
    p.drawPixmap((width() - scaled.width()) / 2, (height() - scaled.height()) / 2, scaled);
}

} // namespace qv
