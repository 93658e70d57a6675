#include "file_dialogs.h"

#include <QDateTime>
#include <QDir>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QHeaderView>
#include <QIdentityProxyModel>
#include <QLocale>
#include <QTreeView>

namespace qv {

namespace {

// The file list's size, type and date columns, worded as a Chinese desktop words them.
class ChineseFileList final : public QIdentityProxyModel {
public:
    using QIdentityProxyModel::QIdentityProxyModel;

    QVariant data(const QModelIndex& index, int role) const override {
        const auto* files = qobject_cast<const QFileSystemModel*>(sourceModel());
        if (role != Qt::DisplayRole || !files || index.column() < 1 || index.column() > 3)
            return QIdentityProxyModel::data(index, role);
        const QFileInfo info = files->fileInfo(mapToSource(index));
        switch (index.column()) {
        case 1:
            return info.isDir() ? QString() : sizeText(info.size());
        case 2:
            if (info.isDir())
                return info.isRoot() ? QStringLiteral("驱动器") : QStringLiteral("文件夹");
            return info.suffix().isEmpty() ? QStringLiteral("文件")
                                           : info.suffix().toUpper() + QStringLiteral(" 文件");
        default:
            return QLocale().toString(info.lastModified(), QStringLiteral("yyyy/MM/dd HH:mm"));
        }
    }

private:
    static QString sizeText(qint64 bytes) {
        if (bytes < 1024)
            return QStringLiteral("%1 字节").arg(bytes);
        const char* units[] = {"KB", "MB", "GB", "TB"};
        double size = double(bytes) / 1024;
        int unit = 0;
        while (size >= 1024 && unit < 3) {
            size /= 1024;
            ++unit;
        }
        return QLocale().toString(size, 'f', 1) + QLatin1Char(' ') + QLatin1String(units[unit]);
    }
};

QString run(QFileDialog& dialog) {
    speakChinese(dialog);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return {};
    return dialog.selectedFiles().constFirst();
}

} // namespace

void speakChinese(QFileDialog& dialog) {
    // Qt's own dialog, whatever the desktop's language: a desktop's dialog would speak that.
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setProxyModel(new ChineseFileList(&dialog));
    // Size, type and date as wide as what they show (a date cut to "2026/1…" says nothing);
    // the name takes the rest of a dialog made wide enough for a long one.
    if (auto* list = dialog.findChild<QTreeView*>(QStringLiteral("treeView"))) {
        QHeaderView* header = list->header();
        header->setStretchLastSection(false);
        header->setSectionResizeMode(0, QHeaderView::Stretch);
        for (int column = 1; column <= 3; ++column)
            header->setSectionResizeMode(column, QHeaderView::ResizeToContents);
    }
    dialog.resize(dialog.size().expandedTo(QSize(880, 520)));
}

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
