#include "file_dialogs.h"

#include <QDir>
#include <QFileDialog>

namespace qv {

namespace {

QString run(QFileDialog& dialog) {
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return {};
    return dialog.selectedFiles().constFirst();
}

} // namespace

QString WidgetFileChooser::saveFileName(const QString& title, const QString& filter,
                                        const QString& defaultSuffix, const QString& proposedName) {
    QFileDialog dialog(parent_, title, QDir::currentPath(), filter);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setDefaultSuffix(defaultSuffix);
    // The station asks the overwrite question itself, in its own words.
    dialog.setOption(QFileDialog::DontConfirmOverwrite);
    dialog.selectFile(proposedName);
    return run(dialog);
}

QString WidgetFileChooser::openFileName(const QString& title, const QString& filter,
                                        const QString& defaultSuffix) {
    QFileDialog dialog(parent_, title, QDir::currentPath(), filter);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setDefaultSuffix(defaultSuffix);
    return run(dialog);
}

} // namespace qv
