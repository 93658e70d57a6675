#pragma once

#include <QWidget>

class QLabel;
class QMovie;

namespace qv {

// The small "数据加载" window shown around a blocking network call.
class TForm7 final : public QWidget {
public:
    explicit TForm7(QWidget* mainWindow);

private:
    QMovie* movie_ = nullptr; // child
};

} // namespace qv

#include "online/service_client.h"

#include <QPointer>

namespace qv {

// The waiting window around a service query: shown before the request goes out, painted and
// animated while the query serves paint events (never input, so no click starts anything inside
// the query), and gone before any box of the query.
class WaitingOverlay final : public WaitingIndicator {
public:
    explicit WaitingOverlay(QWidget* mainWindow) : mainWindow_(mainWindow) {}
    ~WaitingOverlay() override;
    void showWaiting() override;
    void closeWaiting() override;

private:
    QWidget* mainWindow_;
    QPointer<TForm7> overlay_;
};

} // namespace qv
