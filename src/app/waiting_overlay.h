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
