#include "central_status.h"

#include "central/central_sync.h"

#include <QDialog>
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

void followCentralStatus(QLabel* pane, CentralSync* sync) {
    if (sync == nullptr || sync->statusText().isEmpty())
        return;
    auto show = [pane, sync](const QString& text) {
        pane->setText(text);
        pane->setToolTip(details(*sync));
    };
    show(sync->statusText());
    pane->show();
    QObject::connect(sync, &CentralSync::statusChanged, pane, show);
}

void addCentralLine(QDialog& dialog, const CentralSync* sync) {
    if (sync == nullptr || sync->statusText().isEmpty())
        return;
    auto* line = new QLabel(sync->statusText(), &dialog);
    line->setObjectName(QStringLiteral("Label_Central"));
    line->setToolTip(details(*sync));
    line->setStyleSheet(QStringLiteral("color: grey;"));
    // The free space left of the update buttons.
    line->setGeometry(8, 50, 330, 26);
}

} // namespace qv
