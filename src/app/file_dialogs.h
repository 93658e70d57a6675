#pragma once

#include "exchange/exchange_operations.h"

class QFileDialog;
class QWidget;

namespace qv {

// The records page's file dialogs as the operator sees them.
class WidgetFileChooser final : public FileChooser {
public:
    explicit WidgetFileChooser(QWidget* parent) : parent_(parent) {}
    QString saveFileName(const QString& title, const QString& filter, const QString& defaultSuffix,
                         const QString& proposedName) override;
    QString openFileName(const QString& title, const QString& filter,
                         const QString& defaultSuffix) override;

private:
    QWidget* parent_;
};

// Makes a file dialog Qt's own, with a file list that reads Chinese: left to itself it shows
// sizes and dates in the system's C locale and English type names ("Folder", "KiB").
void speakChinese(QFileDialog& dialog);

} // namespace qv
