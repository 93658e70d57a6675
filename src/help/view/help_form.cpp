#include "help_form.h"

#include "browser_loader.h"
#include "help/help_document.h"
#include "help/web_runtime.h"

#include <QLabel>
#include <QPointer>
#include <QShowEvent>
#include <QTimer>
#include <QVBoxLayout>
#include <QWebEnginePage>
#include <QWebEngineSettings>
#include <QWebEngineView>

namespace qv {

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
    auto* inner = new QVBoxLayout(WVWindowParent1);
    inner->setContentsMargins(0, 0, 0, 0);

    Timer1 = new QTimer(this);
    Timer1->setObjectName("Timer1");
    Timer1->setInterval(300);
    Timer1->setSingleShot(true);
    connect(Timer1, &QTimer::timeout, this, &THelpForm::onTimer1);
}

void THelpForm::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    if (event->spontaneous() || WVBrowser1 || message_)
        return;
    if (!loader_.initErrorText().isEmpty()) {
        showPlainMessage(loader_.initErrorText());
        return;
    }
    if (loader_.initialized()) {
        createBrowser();
    } else {
        loader_.requestInitialize();
        Timer1->start();
    }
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
    message_ = new QLabel(text, WVWindowParent1);
    message_->setObjectName("HelpMessage");
    message_->setAlignment(Qt::AlignCenter);
    message_->setWordWrap(true);
    WVWindowParent1->layout()->addWidget(message_);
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
    connect(page, &QWebEnginePage::renderProcessTerminated, this,
            [this](QWebEnginePage::RenderProcessTerminationStatus status, int code) {
                if (status != QWebEnginePage::NormalTerminationStatus)
                    loader_.setInitError(QStringLiteral("浏览器组件进程异常退出（%1）").arg(code));
            });
    WVWindowParent1->layout()->addWidget(WVBrowser1);
    WVBrowser1->setUrl(QUrl(help_url, QUrl::StrictMode));
}

void ShowHelp(QWidget* owner, Prompter& prompter, const QString& programDir) {
    BrowserLoader* loader = BrowserLoader::instance();
    if (!loader || !loader->HelpBrowserAvailable()) {
        reportHelpBrowserFault(prompter);
        return;
    }
    const QString url = PathToFileUrl(helpDocumentPath(programDir));
    // The owner may go first (the station is ending); the guard notices.
    QPointer<THelpForm> form = new THelpForm(*loader, owner);
    form->help_url = url;
    form->exec();
    delete form.data();
}

} // namespace qv
