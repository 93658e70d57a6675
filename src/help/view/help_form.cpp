#include "help_form.h"

#include "browser_loader.h"
#include "core/guarded_connect.h"
#include "help/help_document.h"
#include "help/web_runtime.h"

#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QMoveEvent>
#include <QPointer>
#include <QResizeEvent>
#include <QScreen>
#include <QShowEvent>
#include <QStackedLayout>
#include <QTimer>
#include <QVBoxLayout>
#include <QWebEnginePage>
#include <QWebEngineSettings>
#include <QWebEngineView>

namespace qv {

namespace {

// The viewer's own background, so that the notice gives way to the pages without a flash.
constexpr QRgb kViewerGrey = 0x525659;

} // namespace

bool showsPage(const QImage& view) {
    if (view.isNull())
        return false;
    const QImage image = view.convertToFormat(QImage::Format_RGB32);
    int samples = 0;
    int white = 0;
    for (int y = image.height() * 2 / 5; y < image.height() * 3 / 5; y += 4) {
        const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < image.width(); x += 4) {
            const QRgb p = line[x];
            ++samples;
            if (qRed(p) > 235 && qGreen(p) > 235 && qBlue(p) > 235)
                ++white;
        }
    }
    return samples > 0 && white * 5 >= samples;
}

THelpForm::THelpForm(BrowserLoader& loader, QWidget* parent) : QDialog(parent), loader_(loader) {
    setObjectName("THelpForm");
    setWindowTitle(QStringLiteral("使用说明"));
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint);
    setModal(true);
    // The smallest frame of 800 x 600 leaves exactly this client area.
    resize(784, 561);
    setMinimumSize(784, 561);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    WVWindowParent1 = new QWidget(this);
    WVWindowParent1->setObjectName("WVWindowParent1");
    layout->addWidget(WVWindowParent1);
    // The view and the notice share the area; the notice lies on top while it shows.
    stack_ = new QStackedLayout(WVWindowParent1);
    stack_->setStackingMode(QStackedLayout::StackAll);
    stack_->setContentsMargins(0, 0, 0, 0);

    // A window of its own above the help window, not a sibling of the view: the view's first
    // page and the runtime's start hold the GUI thread and the view covers its siblings while
    // it starts, so a notice inside the window was never seen.
    loading_ = new QLabel(QStringLiteral("正在打开使用说明…"), this,
                          Qt::Tool | Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus);
    loading_->setObjectName("HelpLoading");
    loading_->setAttribute(Qt::WA_ShowWithoutActivating);
    loading_->setAttribute(Qt::WA_TransparentForMouseEvents);
    loading_->setAlignment(Qt::AlignCenter);
    loading_->setAutoFillBackground(true);
    QPalette pal = loading_->palette();
    pal.setColor(QPalette::Window, QColor(kViewerGrey));
    pal.setColor(QPalette::WindowText, Qt::white);
    loading_->setPalette(pal);
    QFont f = loading_->font();
    f.setPixelSize(20);
    loading_->setFont(f);

    Timer1 = new QTimer(this);
    Timer1->setObjectName("Timer1");
    Timer1->setInterval(300);
    Timer1->setSingleShot(true);
    connectGuarded(Timer1, &QTimer::timeout, this, loader_.prompter(), &THelpForm::onTimer1);

    paintCheck_ = new QTimer(this);
    paintCheck_->setInterval(kPaintCheckMs);
    connectGuarded(paintCheck_, &QTimer::timeout, this, loader_.prompter(),
                   &THelpForm::checkPainted);
}

void THelpForm::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    if (event->spontaneous())
        return;
    shown_.start();
    // Once the window is mapped: a window of its own shown before its owner is mapped is
    // stacked beneath it.
    if (!pagePainted_ && !message_ && loader_.initErrorText().isEmpty())
        QTimer::singleShot(0, this, [this] {
            if (!pagePainted_ && isVisible())
                showNotice();
        });
    if (WVBrowser1) {
        paintCheck_->start(); // times this opening
        return;
    }
    if (message_)
        return;
    if (!loader_.initErrorText().isEmpty()) {
        showPlainMessage(loader_.initErrorText());
        return;
    }
    if (loader_.initialized()) {
        // The view's start holds the GUI thread: first let the notice reach the screen.
        QTimer::singleShot(kNoticeFirstMs, this, [this] {
            if (!WVBrowser1 && isVisible())
                createBrowser();
        });
    } else {
        loader_.requestInitialize();
        Timer1->start();
    }
}

void THelpForm::hideEvent(QHideEvent* event) {
    QDialog::hideEvent(event);
    if (event->spontaneous())
        return;
    loading_->hide();
    if (pagePainted_)
        paintCheck_->stop();
}

void THelpForm::moveEvent(QMoveEvent* event) {
    QDialog::moveEvent(event);
    placeNotice();
}

void THelpForm::resizeEvent(QResizeEvent* event) {
    QDialog::resizeEvent(event);
    placeNotice();
}

void THelpForm::showNotice() {
    placeNotice();
    loading_->show();
    loading_->raise();
}

void THelpForm::placeNotice() {
    // Over the whole client area (the view fills it).
    loading_->setGeometry(
        QRect(isVisible() ? mapToGlobal(QPoint(0, 0)) : geometry().topLeft(), size()));
}

void THelpForm::onTimer1() {
    Timer1->stop();
    if (!loader_.initErrorText().isEmpty())
        showPlainMessage(loader_.initErrorText());
    else if (loader_.initialized())
        createBrowser();
    else
        Timer1->start();
}

void THelpForm::showPlainMessage(const QString& text) {
    endNotice();
    message_ = new QLabel(text, WVWindowParent1);
    message_->setObjectName("HelpMessage");
    message_->setAlignment(Qt::AlignCenter);
    message_->setWordWrap(true);
    stack_->addWidget(message_);
    stack_->setCurrentWidget(message_);
}

void THelpForm::createBrowser() {
    WVBrowser1 = new QWebEngineView(WVWindowParent1);
    WVBrowser1->setObjectName("WVBrowser1");
    auto* page = new QWebEnginePage(loader_.profile(), WVBrowser1);
    QWebEngineSettings* settings = page->settings();
    settings->setAttribute(QWebEngineSettings::PluginsEnabled, true);
    settings->setAttribute(QWebEngineSettings::PdfViewerEnabled, true);
    // No browser menu (and so no way into developer tools) over the guide.
    WVBrowser1->setContextMenuPolicy(Qt::NoContextMenu);
    WVBrowser1->setPage(page);
    connectGuarded(page, &QWebEnginePage::renderProcessTerminated, this, loader_.prompter(),
                   [this](QWebEnginePage::RenderProcessTerminationStatus status, int code) {
                       if (status != QWebEnginePage::NormalTerminationStatus)
                           loader_.setInitError(
                               QStringLiteral("浏览器组件进程异常退出（%1）").arg(code));
                       endNotice();
                   });
    // A guide that cannot be loaded shows the browser's own error page at once.
    connectGuarded(page, &QWebEnginePage::loadFinished, this, loader_.prompter(), [this](bool ok) {
        if (!ok)
            endNotice();
    });
    stack_->addWidget(WVBrowser1);
    loading_->raise();
    WVBrowser1->setUrl(QUrl(help_url, QUrl::StrictMode));
    paintCheck_->start();
}

void THelpForm::checkPainted() {
    if (!WVBrowser1 || !isVisible()) {
        paintCheck_->stop();
        return;
    }
    if (!showsPage(WVBrowser1->grab().toImage())) {
        if (!pagePainted_ && shown_.elapsed() > kNoticeLimitMs)
            endNotice();
        return;
    }
    paintCheck_->stop();
    pagePainted_ = true;
    loading_->hide();
    emit pageShown(shown_.elapsed());
}

void THelpForm::endNotice() {
    pagePainted_ = true;
    loading_->hide();
}

void THelpForm::centreOver(const QWidget* owner) {
    const QWidget* over = owner ? owner->window() : nullptr;
    if (!over || !over->isVisible())
        return;
    const QRect frame = over->frameGeometry();
    QPoint at = frame.center() - QPoint(width() / 2, height() / 2);
    if (const QScreen* screen = over->screen()) {
        const QRect area = screen->availableGeometry();
        at.setX(std::clamp(at.x(), area.left(), std::max(area.left(), area.right() - width())));
        at.setY(std::clamp(at.y(), area.top(), std::max(area.top(), area.bottom() - height())));
    }
    // An explicit place: a window manager keeps it instead of placing the window by its own rule.
    move(at);
}

void ShowHelp(QWidget* owner, Prompter& prompter, const QString& programDir) {
    BrowserLoader* loader = BrowserLoader::instance();
    if (!loader || !loader->HelpBrowserAvailable()) {
        reportHelpBrowserFault(prompter);
        return;
    }
    const QString url = PathToFileUrl(helpDocumentPath(programDir));
    QPointer<THelpForm> form =
        owner ? owner->findChild<THelpForm*>(QString(), Qt::FindDirectChildrenOnly) : nullptr;
    // A runtime fault since the last opening starts afresh, with the fault's message.
    if (form && (form->help_url != url || !loader->initErrorText().isEmpty()))
        delete form.data();
    if (!form) {
        form = new THelpForm(*loader, owner);
        form->help_url = url;
    }
    form->centreOver(owner);
    // The owner may go first (the station is ending); the guard notices.
    form->exec();
    if (!owner)
        delete form.data();
}

} // namespace qv
