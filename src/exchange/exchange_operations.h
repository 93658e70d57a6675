#pragma once

#include "core/clock.h"
#include "core/prompter.h"
#include "roster_import.h"

#include <QString>
#include <functional>
#include <optional>
#include <vector>

namespace qv {

class Database;

// The file dialogs of the records page; tests answer them.
class FileChooser {
public:
    virtual ~FileChooser() = default;
    // Empty when the operator cancels. The overwrite question is not the dialog's business.
    virtual QString saveFileName(const QString& title, const QString& filter,
                                 const QString& defaultSuffix, const QString& proposedName) = 0;
    virtual QString openFileName(const QString& title, const QString& filter,
                                 const QString& defaultSuffix) = 0;
};

// Titles and filters of the dialogs (Qt's filter form).
inline constexpr const char* kSaveTitle = "保存EXCEL文件路径";
inline constexpr const char* kSaveFilter = "EXCEL文件(*.xlsx)";
inline constexpr const char* kOpenTitle = "打开EXCEL文件";
inline constexpr const char* kOpenFilter = "Excel (*.xlsx)";

// The records page's spreadsheet operations without their widgets: the template, the roster
// import, and the questions and messages around the export. Every box goes through the
// prompter; no exception leaves these functions.
class ExchangeOperations {
public:
    ExchangeOperations(Prompter& prompter, FileChooser& files, const Clock& clock);

    // The template: dialog, overwrite question, workbook, message.
    void downloadTemplate();

    enum class ImportResult { Cancelled, Refused, Imported };
    // The roster import on db, all of it on the calling thread. showAll runs after a
    // completed import.
    ImportResult importRoster(Database& db, const std::function<void()>& showAll);

    // The same import in three steps, so the long one can run on a worker thread: the file
    // dialog (empty: cancelled), the read and the check pass without a box, then on the GUI
    // thread the boxes of the check pass, the clearing question and the write pass.
    struct LoadedRoster {
        std::optional<RosterImport> roster;
        std::vector<RosterFinding> findings;
    };
    QString chooseImportFile();
    // A file that cannot be read throws ExchangeError with the box's whole text ("无法读取EXCEL
    // 文件…"), for the general error report; a stop throws ExchangeStopped.
    static LoadedRoster loadRoster(const QString& path, const ReadControl& control = {});
    ImportResult finishImport(Database& db, const QString& path, const LoadedRoster& loaded,
                              const std::function<void()>& showAll);

    // Steps 1 and 2 of the export: the chosen file, or empty when the operator let go.
    QString chooseExportTarget();
    // The export's closing box.
    void exportStopped();
    void exportWritten();
    void exportFailed(const QString& reason);

private:
    bool mayOverwrite(const QString& path);

    Prompter& prompter_;
    FileChooser& files_;
    const Clock& clock_;
};

} // namespace qv
