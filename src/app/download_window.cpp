#include "download_window.h"

#include "core/guarded_connect.h"
#include "fonts.h"

#include <QGroupBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>

namespace qv {

namespace {

// The colours of the two windows: pale green for the component, the system's inactive caption
// gradient (its usual value) for the application.
const QColor kComponentBackground(0xC0, 0xDC, 0xC0);
const QColor kApplicationBackground(0xD7, 0xE4, 0xF2);

} // namespace

DownloadWindow::DownloadWindow(const DownloadOffer& offer, HttpTransport& transport,
                               Prompter& prompter, QWidget* mainWindow)
    : QDialog(mainWindow, Qt::Dialog | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
    const bool component = offer.kind == DownloadKind::Component;
    setObjectName(component ? "TForm2" : "TForm4");
    setModal(true);
    setFixedSize(410, 155);
    setFont(stationFont(12));
    setWindowOpacity((component ? 238.0 : 228.0) / 255.0);
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, component ? kComponentBackground : kApplicationBackground);
    setPalette(pal);

    GroupBox1 = new QGroupBox(component ? " 更新身份证核验组件 " : " 更新应用软件", this);
    GroupBox1->setObjectName("GroupBox1");
    GroupBox1->setGeometry(0, 0, 410, 155);
    GroupBox1->setFont(stationFont(12));

    if (!component) {
        Label_Version = new QLabel(offer.versionLine.isEmpty() ? QStringLiteral("当前版本  新版本")
                                                               : offer.versionLine,
                                   GroupBox1);
        Label_Version->setObjectName("Label_Version");
        Label_Version->setFont(stationFont(12));
        Label_Version->setGeometry(12, 28, 390, 20);
        QPalette lp = Label_Version->palette();
        lp.setColor(QPalette::WindowText, palette().color(QPalette::Highlight));
        Label_Version->setPalette(lp);
    }

    RzProgressBar_download = new QProgressBar(GroupBox1);
    RzProgressBar_download->setObjectName("RzProgressBar_download");
    RzProgressBar_download->setGeometry(10, 56, 392, 22);
    RzProgressBar_download->setRange(0, 100);
    RzProgressBar_download->setValue(0);
    RzProgressBar_download->setFormat("%p%");
    RzProgressBar_download->setAlignment(Qt::AlignCenter);

    Memo_download = new QPlainTextEdit(GroupBox1);
    Memo_download->setObjectName("Memo_download");
    Memo_download->setGeometry(10, 86, 300, 60);
    Memo_download->setReadOnly(true);
    Memo_download->setFrameShape(QFrame::NoFrame);
    Memo_download->setFont(stationFont(12));
    Memo_download->setStyleSheet("QPlainTextEdit { color: grey; background: transparent; }");
    Memo_download->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Three status lines fit without a scroll bar.
    Memo_download->document()->setDocumentMargin(1);

    auto button = [&](const char* name, const char* caption, int y) {
        auto* b = new QPushButton(QString::fromUtf8(caption), GroupBox1);
        b->setObjectName(name);
        b->setGeometry(319, y, 83, 27);
        b->setFont(stationFont(12));
        b->setAutoDefault(false);
        return b;
    };
    BitBtn_apply = button("BitBtn_apply", "确认更新", 86);
    BitBtn_abort = button("BitBtn_abort", "放弃更新", 119);

    Timer1 = new QTimer(this);
    Timer1->setObjectName("Timer1");
    Timer1->setInterval(1000);
    Timer1->setSingleShot(true);

    download_ = new UpdateDownload(offer, transport, prompter, this);
    connectGuarded(download_, &UpdateDownload::statusLine, this, prompter,
                   &DownloadWindow::addLine);
    connect(download_, &UpdateDownload::progressChanged, RzProgressBar_download,
            &QProgressBar::setValue);
    connectGuarded(download_, &UpdateDownload::applyEnabled, BitBtn_apply, prompter,
                   [this] { BitBtn_apply->setEnabled(true); });
    connectGuarded(download_, &UpdateDownload::closeRequested, this, prompter, [this](bool ok) {
        closing_ = true;
        done(ok ? QDialog::Accepted : QDialog::Rejected);
    });
    connectGuarded(BitBtn_apply, &QPushButton::clicked, this, prompter,
                   &DownloadWindow::BitBtn_applyClick);
    connectGuarded(BitBtn_abort, &QPushButton::clicked, this, prompter,
                   &DownloadWindow::BitBtn_abortClick);
    connectGuarded(Timer1, &QTimer::timeout, this, prompter, &DownloadWindow::Timer1Timer);

    Memo_download->clear();
    addLine(component ? QStringLiteral("准备下载资源...") : QStringLiteral("准备下载更新版..."));
    BitBtn_apply->setEnabled(false);
    BitBtn_abort->setEnabled(true);
}

DownloadWindow::~DownloadWindow() = default;

bool DownloadWindow::run() {
    // Centred on the main window where it stands now.
    if (QWidget* main = parentWidget())
        move(main->frameGeometry().center() - rect().center());
    Timer1->start();
    return exec() == QDialog::Accepted;
}

void DownloadWindow::BitBtn_applyClick() {
    download_->applyPressed();
}

void DownloadWindow::BitBtn_abortClick() {
    // Before the transfer has started there is nothing to wait for.
    if (Timer1->isActive()) {
        Timer1->stop();
        closing_ = true;
        QDialog::reject();
        return;
    }
    download_->abortPressed();
}

void DownloadWindow::Timer1Timer() {
    Timer1->stop();
    download_->start();
}

void DownloadWindow::reject() {
    if (closing_) {
        QDialog::reject();
        return;
    }
    BitBtn_abortClick();
}

void DownloadWindow::addLine(const QString& text) {
    Memo_download->appendPlainText(text);
}

bool WidgetDownloadWindows::runDownloadWindow(const DownloadOffer& offer, HttpTransport& transport,
                                              Prompter& prompter) {
    std::unique_ptr<DownloadWindow> window;
    if (offer.kind == DownloadKind::Component)
        window = std::make_unique<TForm2>(offer, transport, prompter, mainWindow_);
    else
        window = std::make_unique<TForm4>(offer, transport, prompter, mainWindow_);
    window->download().setLimits(limits_);
    return window->run();
}

} // namespace qv
