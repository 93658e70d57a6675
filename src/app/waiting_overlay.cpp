/*
 * Builds the small frameless, translucent, always-on-top waiting window with a looping animation
 * and a caption, centred over the main window, and manages its lifetime around a blocking query.
 * showWaiting replaces any earlier window with a fresh one and lets it appear. keepAlive then
 * drives the animation by hand while the query runs. closeWaiting deletes it, and the QPointer
 * then reads null, so a later keepAlive does nothing.
 */
#include "waiting_overlay.h"

#include <QLabel>
#include <QMovie>
#include <QVBoxLayout>
#include <algorithm>

namespace qv {

TForm7::TForm7(QWidget* mainWindow)
    : QWidget(mainWindow, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
    setObjectName("TForm7");
    setFixedSize(98, 127);
    // About two thirds opaque.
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

void TForm7::advance() {
    // The first call, or one made once the frame's own delay has passed, advances the animation.
    // The delay is never taken as less than 20 ms. For example, with a 100 ms delay and calls
    // every 10 ms, every tenth call moves on.
    if (!sinceFrame_.isValid() || sinceFrame_.elapsed() >= std::max(movie_->nextFrameDelay(), 20)) {
        // Past the last frame jumpToNextFrame fails, so the animation loops from frame 0.
        if (!movie_->jumpToNextFrame())
            movie_->jumpToFrame(0);
        sinceFrame_.restart();
    }
    // repaint paints at once, since no event loop runs during the wait to carry out a scheduled
    // paint.
    repaint();
}

} // namespace qv

#include <QCoreApplication>

namespace qv {

WaitingOverlay::~WaitingOverlay() {
    delete overlay_;
}

void WaitingOverlay::showWaiting() {
    // A second showWaiting without a close replaces the earlier window; deleting a null pointer
    // does nothing.
    delete overlay_;
    overlay_ = new TForm7(mainWindow_);
    overlay_->show();
    // One pass so the window is shown, with clicks and keys kept out.
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}

void WaitingOverlay::keepAlive() noexcept {
    if (overlay_)
        overlay_->advance();
}

void WaitingOverlay::closeWaiting() {
    // No pass of the event loop here: the query's caller goes on first.
    delete overlay_;
}

} // namespace qv
