#pragma once

#include <QElapsedTimer>
#include <QWidget>

class QLabel;
class QMovie;

namespace qv {

// The small "数据加载" window shown around a blocking network call.
class TForm7 final : public QWidget {
public:
    explicit TForm7(QWidget* mainWindow);
    // Next frame when due, painted now: for waits that serve no events.
    void advance();

private:
    QMovie* movie_ = nullptr; // child
    QElapsedTimer sinceFrame_;
};

} // namespace qv

#include "online/service_client.h"

#include <QPointer>

namespace qv {

// The waiting window around a service query: shown before the request goes out, animated and
// painted by keepAlive while the query serves no events (no click, timer or queued call runs
// inside the query), and gone before any box of the query.
class WaitingOverlay final : public WaitingIndicator {
public:
    explicit WaitingOverlay(QWidget* mainWindow) : mainWindow_(mainWindow) {}
    ~WaitingOverlay() override;
    void showWaiting() override;
    void keepAlive() noexcept override;
    void closeWaiting() override;

private:
    QWidget* mainWindow_;
    QPointer<TForm7> overlay_;
};

} // namespace qv
