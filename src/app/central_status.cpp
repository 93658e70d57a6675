#include "central_status.h"

#include "core/guarded_connect.h"
#include "fonts.h"

#include "central/central_sync.h"

#include <QDialog>
#include <QEvent>
#include <QLabel>

namespace qv {

namespace {

QString details(const CentralSync& sync) {
    QString text = QStringLiteral("中心库站点名：") + sync.settings().station;
    if (!sync.lastError().isEmpty())
        text += QLatin1Char('\n') + sync.lastError();
    return text;
}

} // namespace

// Keeps itself in the bottom right corner of its parent.
class CornerLabel final : public QLabel {
public:
    explicit CornerLabel(QWidget* parent) : QLabel(parent) { parent->installEventFilter(this); }
    void place() {
        adjustSize();
        const QWidget* area = parentWidget();
        move(area->width() - width() - 8, area->height() - height() - 8);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == parentWidget() && event->type() == QEvent::Resize)
            place();
        return false;
    }
};

void followCentralStatus(QWidget* area, CentralSync* sync, Prompter& prompter) {
    if (sync == nullptr || sync->statusText().isEmpty())
        return;
    auto* label = new CornerLabel(area);
    label->setObjectName(QStringLiteral("Label_Central"));
    label->setFont(stationFont(15));
    label->setStyleSheet(QStringLiteral(
        "QLabel { color: white; background: rgba(0, 0, 0, 128); padding: 2px 6px; }"));
    auto show = [label, sync](const QString& text) {
        label->setText(text);
        label->setToolTip(details(*sync));
        label->place();
    };
    show(sync->statusText());
    label->show();
    connectGuarded(sync, &CentralSync::statusChanged, label, prompter, show);
}

void addCentralLine(QDialog& dialog, const CentralSync* sync) {
    if (sync == nullptr || sync->statusText().isEmpty())
        return;
    auto* line = new QLabel(sync->statusText(), &dialog);
    line->setObjectName(QStringLiteral("Label_Central"));
    line->setToolTip(details(*sync));
    line->setStyleSheet(QStringLiteral("color: grey;"));
    // The free space left of 更新应用; the row below holds the head-turn check box.
    line->setGeometry(8, 13, 240, 26);
}

} // namespace qv
