#pragma once

#include <QDialog>
#include <QElapsedTimer>
#include <QString>

class QImage;
class QLabel;
class QStackedLayout;
class QTimer;
class QWebEngineView;

namespace qv {

class BrowserLoader;
class Prompter;

// The help window: a modal dialog whose browser view shows help_url once the runtime is ready.
// Until the view first shows a page, a notice lies over the viewer's area.
class THelpForm final : public QDialog {
    Q_OBJECT
public:
    explicit THelpForm(BrowserLoader& loader, QWidget* parent = nullptr);

    QString help_url;

    QWebEngineView* browser() const { return WVBrowser1; }
    QTimer* timer() const { return Timer1; }
    // "正在打开使用说明…" over the view until its first page is painted.
    QLabel* loadingNotice() const { return loading_; }
    bool pagePainted() const { return pagePainted_; }
    // Places the window over the middle of the owner's window, inside the owner's screen.
    void centreOver(const QWidget* owner);

    static constexpr int kPaintCheckMs = 50;
    // The view is made this long after the window is shown, once the notice is on the screen.
    static constexpr int kNoticeFirstMs = 150;
    // The notice gives way after this long even if no page was seen (the browser's own error
    // page, a document without white).
    static constexpr int kNoticeLimitMs = 30000;

signals:
    // The view shows a page, this long after the window was shown (every opening).
    void pageShown(qint64 ms);

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void onTimer1();
    void createBrowser();
    void showPlainMessage(const QString& text);
    void checkPainted();
    void endNotice();
    void showNotice();
    void placeNotice();

    BrowserLoader& loader_;
    QWidget* WVWindowParent1 = nullptr;
    QStackedLayout* stack_ = nullptr;
    QWebEngineView* WVBrowser1 = nullptr;
    QTimer* Timer1 = nullptr;
    QLabel* message_ = nullptr;
    QLabel* loading_ = nullptr;
    QTimer* paintCheck_ = nullptr;
    QElapsedTimer shown_;
    bool pagePainted_ = false;
};

// True when a band across the middle of a view's picture is largely page-white: the PDF viewer
// paints its toolbar and a grey area at once and the pages (white) only later.
bool showsPage(const QImage& view);

// Opens the guide beside the program file in a modal help window, centred over the owner, and
// returns once it is closed. The window, its view and the loaded guide stay with the owner, so
// later openings show the pages at once. Without a usable runtime only the "浏览器组件异常！"
// box appears. Throws StationError when no address can be formed for the guide.
void ShowHelp(QWidget* owner, Prompter& prompter, const QString& programDir);

} // namespace qv
