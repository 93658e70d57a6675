#include "widget_prompter.h"

#include <QApplication>
#include <QFontMetrics>
#include <QGridLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>

namespace qv {

namespace {

QMessageBox::StandardButton toStandard(PromptButton b) {
    switch (b) {
    case PromptButton::Ok:
        return QMessageBox::Ok;
    case PromptButton::Cancel:
        return QMessageBox::Cancel;
    case PromptButton::Yes:
        return QMessageBox::Yes;
    case PromptButton::No:
        return QMessageBox::No;
    case PromptButton::None:
        break;
    }
    return QMessageBox::NoButton;
}

QMessageBox::Icon toIcon(PromptIcon icon) {
    switch (icon) {
    case PromptIcon::Information:
        return QMessageBox::Information;
    case PromptIcon::Warning:
        return QMessageBox::Warning;
    case PromptIcon::Error:
        return QMessageBox::Critical;
    case PromptIcon::Question:
        return QMessageBox::Question;
    case PromptIcon::None:
        break;
    }
    return QMessageBox::NoIcon;
}

// Room a box needs besides its text: title bar, margins, the row of buttons.
constexpr int kBoxChrome = 200;

// A text taller than the screen allows is shown in a scrolling area of its own in the text's
// place, so the box, its question and its buttons stay on the screen however long a service's or
// an operator's text is. The box's own text stays as it is (hidden).
void keepWithinScreen(QMessageBox& box, const QString& text, QWidget* parent) {
    const QScreen* screen = parent ? parent->screen() : QGuiApplication::primaryScreen();
    auto* grid = qobject_cast<QGridLayout*>(box.layout());
    auto* label = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
    if (!screen || !grid || !label || grid->indexOf(label) < 0)
        return;
    const QRect room = screen->availableGeometry();
    const int width = std::min(500, room.width() / 2);
    const int height = std::max(80, room.height() - kBoxChrome);

    auto* shown = new QLabel(text);
    shown->setObjectName(QStringLiteral("PromptText"));
    shown->setTextFormat(Qt::PlainText);
    shown->setWordWrap(true);
    shown->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    shown->setTextInteractionFlags(label->textInteractionFlags());
    shown->setFont(label->font());
    if (shown->heightForWidth(width) <= height) {
        delete shown;
        return;
    }
    auto* scroll = new QScrollArea;
    scroll->setObjectName(QStringLiteral("PromptTextArea"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    scroll->setWidgetResizable(true);
    scroll->setWidget(shown);
    scroll->setFixedSize(width + scroll->verticalScrollBar()->sizeHint().width(), height);
    int row = 0, column = 0, rows = 1, columns = 1;
    grid->getItemPosition(grid->indexOf(label), &row, &column, &rows, &columns);
    grid->removeWidget(label);
    label->hide();
    grid->addWidget(scroll, row, column, rows, columns);
}

} // namespace

void WidgetPrompter::terminate() {
    terminating_ = true;
    if (open_)
        open_->done(open_->defaultButton() ? open_->standardButton(open_->defaultButton())
                                           : QMessageBox::Ok);
}

PromptButton WidgetPrompter::present(const PromptRequest& request) {
    if (terminating_)
        return request.defaultButton;
    const bool system = request.owner == PromptOwner::Application;
    // While the splash is up every box belongs to it, whoever raised it (the start-up's service
    // query speaks for the main window, which is not shown yet): never hidden beneath it.
    const bool starting = startupWindow_ && startupWindow_->isVisible();
    QWidget* parent = starting ? startupWindow_.data() : system ? nullptr : mainWindow_.data();
    QMessageBox box(toIcon(request.icon), request.caption, request.text, QMessageBox::NoButton,
                    parent);
    box.setWindowModality(Qt::ApplicationModal);
    // Texts may carry what a service or an operator wrote: never read as markup.
    box.setTextFormat(Qt::PlainText);
    if (system || starting)
        box.setWindowFlag(Qt::WindowStaysOnTopHint);
    for (PromptButton b :
         {PromptButton::Yes, PromptButton::No, PromptButton::Ok, PromptButton::Cancel}) {
        if (request.buttons.testFlag(b))
            box.addButton(toStandard(b));
    }
    if (request.defaultButton != PromptButton::None)
        box.setDefaultButton(toStandard(request.defaultButton));
    // A box sizes itself by its text; a longer caption would be cut in the title bar.
    if (auto* grid = qobject_cast<QGridLayout*>(box.layout())) {
        const int title = QFontMetrics(QApplication::font("QMdiSubWindowTitleBar"))
                              .horizontalAdvance(request.caption) +
                          160; // the title bar's icon and buttons
        grid->addItem(new QSpacerItem(title, 0, QSizePolicy::Minimum, QSizePolicy::Fixed),
                      grid->rowCount(), 0, 1, grid->columnCount());
    }
    keepWithinScreen(box, request.text, parent);
    open_ = &box;
    const int r = box.exec();
    open_ = nullptr;
    switch (r) {
    case QMessageBox::Ok:
        return PromptButton::Ok;
    case QMessageBox::Cancel:
        return PromptButton::Cancel;
    case QMessageBox::Yes:
        return PromptButton::Yes;
    case QMessageBox::No:
        return PromptButton::No;
    default:
        // Closed with Escape or the title bar: the box's escape answer, else its default.
        return request.buttons.testFlag(PromptButton::No)       ? PromptButton::No
               : request.buttons.testFlag(PromptButton::Cancel) ? PromptButton::Cancel
                                                                : request.defaultButton;
    }
}

} // namespace qv
