#include "waiting_overlay.h"

#include <QLabel>
#include <QMovie>
#include <QVBoxLayout>

namespace qv {

TForm7::TForm7(QWidget* mainWindow)
    : QWidget(mainWindow, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
    setObjectName("TForm7");
    setFixedSize(98, 127);
    setWindowOpacity(168.0 / 255.0);
    setAttribute(Qt::WA_TranslucentBackground, false);

    auto* image = new QLabel(this);
    image->setObjectName("Image1");
    image->setFixedSize(81, 81);
    image->setAlignment(Qt::AlignCenter);
    movie_ = new QMovie(":/LOADING_GIF", QByteArray(), this);
    movie_->setScaledSize(QSize(81, 81));
    image->setMovie(movie_);
    movie_->start();

    auto* caption = new QLabel("数据加载", this);
    caption->setObjectName("Label1");
    QFont f = caption->font();
    f.setPixelSize(19);
    caption->setFont(f);
    caption->setStyleSheet("color: grey;");
    caption->setAlignment(Qt::AlignCenter);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(4, 4, 4, 4);
    layout->addWidget(image, 0, Qt::AlignHCenter);
    layout->addWidget(caption);

    if (mainWindow)
        move(mainWindow->geometry().center() - rect().center());
}

} // namespace qv

#include <QCoreApplication>

namespace qv {

WaitingOverlay::~WaitingOverlay() {
    delete overlay_;
}

void WaitingOverlay::showWaiting() {
    delete overlay_;
    overlay_ = new TForm7(mainWindow_);
    overlay_->show();
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}

void WaitingOverlay::closeWaiting() {
    delete overlay_;
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}

} // namespace qv
