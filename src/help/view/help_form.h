#pragma once

#include <QDialog>
#include <QString>

class QLabel;
class QTimer;
class QWebEngineView;

namespace qv {

class BrowserLoader;
class Prompter;

// The help window: a modal dialog whose browser view shows help_url once the runtime is ready.
class THelpForm final : public QDialog {
    Q_OBJECT
public:
    explicit THelpForm(BrowserLoader& loader, QWidget* parent = nullptr);

    QString help_url;

    QWebEngineView* browser() const { return WVBrowser1; }
    QTimer* timer() const { return Timer1; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void onTimer1();
    void createBrowser();
    void showPlainMessage(const QString& text);

    BrowserLoader& loader_;
    QWidget* WVWindowParent1 = nullptr;
    QWebEngineView* WVBrowser1 = nullptr;
    QTimer* Timer1 = nullptr;
    QLabel* message_ = nullptr;
};

// Opens the guide beside the program file in a modal help window and returns once it is closed.
// Without a usable runtime only the "浏览器组件异常！" box appears. Throws StationError when no
// address can be formed for the guide.
void ShowHelp(QWidget* owner, Prompter& prompter, const QString& programDir);

} // namespace qv
