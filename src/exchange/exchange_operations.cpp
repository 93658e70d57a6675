#include "exchange_operations.h"

#include "core/errors.h"
#include "core/logging.h"
#include "records/database.h"
#include "result_export.h"
#include "roster_import.h"
#include "xlsx_writer.h"

#include <QFileInfo>

namespace qv {

namespace {

const QString kInfoCaption = QStringLiteral("提示信息");

QString withReason(const QString& message, const QString& reason) {
    return reason.isEmpty() ? message : message + u'\n' + reason;
}

} // namespace

ExchangeOperations::ExchangeOperations(Prompter& prompter, FileChooser& files, const Clock& clock)
    : prompter_(prompter), files_(files), clock_(clock) {}

bool ExchangeOperations::mayOverwrite(const QString& path) {
    const QFileInfo info(path);
    if (!info.exists())
        return true;
    return prompter_.confirm(kInfoCaption, info.fileName() + QStringLiteral(" 已存在，确定覆盖吗?"),
                             PromptIcon::Information, PromptOwner::MainWindow);
}

void ExchangeOperations::downloadTemplate() {
    const QString path =
        files_.saveFileName(QString::fromUtf8(kSaveTitle), QString::fromUtf8(kSaveFilter),
                            QStringLiteral("xlsx"), QStringLiteral("核验人员数据模板.xlsx"));
    if (path.isEmpty() || !mayOverwrite(path))
        return;
    try {
        writeRosterTemplate(path);
    } catch (const ExchangeError& e) {
        qCWarning(lcRecords).noquote() << "template not written:" << e.text();
        prompter_.information(kInfoCaption,
                              withReason(QStringLiteral("模板文件导出错误！"), e.text()));
        return;
    }
    prompter_.information(kInfoCaption, QStringLiteral("EXCEL模板文件导出成功!"));
}

ExchangeOperations::ImportResult
ExchangeOperations::importRoster(Database& db, const std::function<void()>& showAll) {
    const QString path = chooseImportFile();
    if (path.isEmpty())
        return ImportResult::Cancelled;
    LoadedRoster loaded;
    try {
        loaded = loadRoster(path);
    } catch (const ExchangeError& e) {
        reportGeneralError(prompter_, e.text());
        return ImportResult::Refused;
    }
    return finishImport(db, path, loaded, showAll);
}

QString ExchangeOperations::chooseImportFile() {
    return files_.openFileName(QString::fromUtf8(kOpenTitle), QString::fromUtf8(kOpenFilter),
                               QStringLiteral("xlsx"));
}

ExchangeOperations::LoadedRoster ExchangeOperations::loadRoster(const QString& path,
                                                                const ReadControl& control) {
    LoadedRoster loaded;
    try {
        loaded.roster.emplace(RosterImport::read(path, control));
        loaded.findings = loaded.roster->survey(control);
    } catch (const ExchangeStopped&) {
        throw;
    } catch (...) {
        throw ExchangeError(QStringLiteral("无法读取EXCEL文件“") + QFileInfo(path).fileName() +
                            QStringLiteral("”：\n") + currentExceptionText());
    }
    return loaded;
}

ExchangeOperations::ImportResult
ExchangeOperations::finishImport(Database& db, const QString& path, const LoadedRoster& loaded,
                                 const std::function<void()>& showAll) {
    const QString fileName = QFileInfo(path).fileName();
    if (!loaded.roster)
        return ImportResult::Refused;
    const RosterImport& roster = *loaded.roster;
    const RosterImport::CheckResult checked = RosterImport::replay(
        loaded.findings,
        [&](int, const QString& message) {
            prompter_.warning(QStringLiteral("导入EXCEL表格数据 出错信息"), message,
                              PromptOwner::MainWindow);
        },
        [&](int row, const QString& idsn) {
            return prompter_.ask({kInfoCaption, RosterImport::idQuestion(row, idsn),
                                  PromptIcon::Information, PromptButton::Yes | PromptButton::No,
                                  PromptButton::No, PromptOwner::MainWindow}) == PromptButton::Yes;
        });
    if (checked != RosterImport::CheckResult::Passed)
        return ImportResult::Refused;
    // A roster without rows imports nothing: asking whether to clear the table for it would
    // offer to empty the table by accident.
    if (roster.rowCount() == 0) {
        prompter_.ask({kInfoCaption,
                       QStringLiteral("EXCEL文件“") + fileName +
                           QStringLiteral("”中没有人员数据（第 2 行起为空），未导入任何数据。"),
                       PromptIcon::Information, PromptButton::Ok, PromptButton::Ok,
                       PromptOwner::MainWindow});
        return ImportResult::Refused;
    }

    try {
        bool clear = false;
        const qint64 total =
            db.scalar(QStringLiteral("select count(*) from students")).toLongLong();
        if (total > 0) {
            const PromptButton answer =
                prompter_.ask({kInfoCaption, QStringLiteral("导入新数据时清空原数据库吗?"),
                               PromptIcon::Information,
                               PromptButton::Yes | PromptButton::No | PromptButton::Cancel,
                               PromptButton::No, PromptOwner::MainWindow});
            if (answer == PromptButton::Cancel || answer == PromptButton::None)
                return ImportResult::Cancelled;
            clear = answer == PromptButton::Yes;
        }
        roster.write(db, clear);
        qCInfo(lcRecords) << "roster imported:" << roster.rowCount() << "rows, cleared:" << clear;
        prompter_.ask(
            {kInfoCaption, QStringLiteral("成功导入数量：") + QString::number(roster.rowCount()),
             PromptIcon::Information, PromptButton::Ok, PromptButton::Ok, PromptOwner::MainWindow});
    } catch (const RosterWriteError& e) {
        qCWarning(lcRecords).noquote() << "roster import undone:" << e.text();
        prompter_.error(QStringLiteral("错误"), e.text());
        return ImportResult::Refused;
    } catch (const ExchangeError& e) {
        // The clearing or the commit failed; the text says the table is unchanged.
        prompter_.error(QStringLiteral("错误"), e.text());
        return ImportResult::Refused;
    } catch (const DatabaseError& e) {
        prompter_.error(QStringLiteral("错误"),
                        QStringLiteral("导入失败，数据表未改变：") + e.text());
        return ImportResult::Refused;
    }
    if (showAll)
        showAll();
    return ImportResult::Imported;
}

QString ExchangeOperations::chooseExportTarget() {
    QString path =
        files_.saveFileName(QString::fromUtf8(kSaveTitle), QString::fromUtf8(kSaveFilter),
                            QStringLiteral("xlsx"), proposedExportName(clock_.now()));
    if (path.isEmpty() || !mayOverwrite(path))
        return {};
    return path;
}

void ExchangeOperations::exportStopped() {
    prompter_.information(kInfoCaption, QStringLiteral("EXCEL数据导出终止!"));
}

void ExchangeOperations::exportWritten() {
    prompter_.information(kInfoCaption, QStringLiteral("EXCEL数据导出成功!"));
}

void ExchangeOperations::exportFailed(const QString& reason) {
    qCWarning(lcRecords).noquote() << "export failed:" << reason;
    prompter_.information(kInfoCaption, withReason(QStringLiteral("导出数据出错！"), reason));
}

} // namespace qv
