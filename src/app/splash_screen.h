#pragma once

#include <QElapsedTimer>
#include <QPixmap>
#include <QTimer>
#include <QWidget>

namespace qv {

// Borderless 500 x 300 start-up picture. `Completed` turns true 1.6 s after it was first shown.
class TSplashScreen final : public QWidget {
public:
    static constexpr int kMinimumShowMs = 1600;

    explicit TSplashScreen(QWidget* parent = nullptr);
    bool Completed = false;
    // Time since the splash was first shown.
    qint64 shownMs() const { return shown_.isValid() ? shown_.elapsed() : 0; }

protected:
    void showEvent(QShowEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    QTimer timer_;
    QElapsedTimer shown_;
    QPixmap picture_;
    bool shownOnce_ = false;
};

} // namespace qv
