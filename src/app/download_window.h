#pragma once

#include "updates/update_download.h"

#include <QDialog>

class QGroupBox;
class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QTimer;

namespace qv {

// The download window of both updates: frameless, always on top, modal over the main window.
// It shows what its UpdateDownload reports and forwards the two buttons; every change reaches
// it on the GUI thread.
class DownloadWindow : public QDialog {
    Q_OBJECT
public:
    // Prepares the window for the offer: first status line, progress 0, BitBtn_apply disabled,
    // BitBtn_abort enabled, Label_Version (application window). Timer1 starts the download one
    // second after exec() begins.
    DownloadWindow(const DownloadOffer& offer, HttpTransport& transport, Prompter& prompter,
                   QWidget* mainWindow);
    ~DownloadWindow() override;

    // Shows the window modally; true when it closed with 确认更新.
    bool run();

    UpdateDownload& download() { return *download_; }

    QGroupBox* GroupBox1 = nullptr;
    QLabel* Label_Version = nullptr; // application window only
    QProgressBar* RzProgressBar_download = nullptr;
    QPlainTextEdit* Memo_download = nullptr;
    QPushButton* BitBtn_apply = nullptr;
    QPushButton* BitBtn_abort = nullptr;
    QTimer* Timer1 = nullptr;

    void BitBtn_applyClick();
    void BitBtn_abortClick();
    void Timer1Timer();

public slots:
    // Escape and the window manager's close act as 放弃更新.
    void reject() override;

private:
    void addLine(const QString& text);

    UpdateDownload* download_ = nullptr;
    bool closing_ = false;
};

// The engine component download window.
class TForm2 final : public DownloadWindow {
    Q_OBJECT
public:
    using DownloadWindow::DownloadWindow;
};

// The application update window.
class TForm4 final : public DownloadWindow {
    Q_OBJECT
public:
    using DownloadWindow::DownloadWindow;
};

// The windows the update logic asks for, owned by the main window.
class WidgetDownloadWindows final : public DownloadWindows {
public:
    explicit WidgetDownloadWindows(QWidget* mainWindow) : mainWindow_(mainWindow) {}
    bool runDownloadWindow(const DownloadOffer& offer, HttpTransport& transport,
                           Prompter& prompter) override;
    // Bounds of the transfers (tests shorten the idle limit).
    void setLimits(const DownloadLimits& limits) { limits_ = limits; }

private:
    QWidget* mainWindow_;
    DownloadLimits limits_;
};

} // namespace qv
