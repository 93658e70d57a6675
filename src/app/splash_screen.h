#pragma once

#include <QElapsedTimer>
#include <QPixmap>
#include <QTimer>
#include <QWidget>

namespace qv {

// Borderless 500 x 300 start-up picture. `Completed` turns true 1.6 s after the picture reached
// the screen (the window's first exposure), not after the request to show it: a busy start-up
// or a slow window manager would otherwise eat into the time the operator sees it.
class TSplashScreen final : public QWidget {
public:
    static constexpr int kMinimumShowMs = 1600;
    // A platform that never reports the exposure starts the count this long after show().
    static constexpr int kExposureWaitMs = 2000;

    explicit TSplashScreen(QWidget* parent = nullptr);
    bool Completed = false;
    // True once the picture is on the screen and the 1.6 s run.
    bool onScreen() const { return shown_.isValid(); }
    // Time since the picture reached the screen.
    qint64 shownMs() const { return shown_.isValid() ? shown_.elapsed() : 0; }

protected:
    void showEvent(QShowEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void startShowing();

    QTimer timer_;
    QTimer exposureWait_;
    QElapsedTimer shown_;
    QPixmap picture_;
    bool shownOnce_ = false;
};

} // namespace qv
