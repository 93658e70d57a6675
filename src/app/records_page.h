#pragma once

#include "exchange/exchange_operations.h"
#include "records/browser.h"
#include "records/detail.h"
#include "station/station_context.h"

#include <QWidget>
#include <atomic>
#include <functional>
#include <memory>

class QButtonGroup;
class QDateTimeEdit;
class QFrame;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTableView;
class QTextEdit;
class QTimer;
class QToolButton;

namespace qv {

class Database;
class RecordsTableModel;
class ThreadTask;

// What a grid cell keeps clear on each side of its text: centred texts use the whole cell, as
// the grid's minimum widths were set for that.
inline constexpr int kGridCentredTextMargin = 0;
inline constexpr int kGridLeftTextMargin = 4;
// The photo group's height: the photos and, below them, every control of the column.
inline constexpr int kControlsBottom = 460;

// The records page: the grid of the current listing, the detail pane of its current row and
// the browser's controls. It only shows; RecordsBrowser decides.
class RecordsPage : public QWidget {
    Q_OBJECT
public:
    RecordsPage(StationContext& ctx, Database& db, QWidget* parent = nullptr);
    ~RecordsPage() override;

    void ShowAllRecords();
    // Entering the browse state: the full listing, the pickers filled for today, "下午" usable
    // only from noon on.
    void enterBrowseState();
    void applyColumnWidths();
    // RzBitBtn_Hist_DropData runs it; the command relists through ShowAllRecords.
    void setClearCommand(std::function<void()> command);
    // The clear command's listing: all rows again, and with none left an empty detail pane,
    // before the command tells the operator the rows are gone.
    void relistAfterClear();
    // RefreshCounters of the recording; every full listing runs it.
    void setRefreshCounters(std::function<void()> refresh);
    // The detail pane's resting state: no text, no photos, the group at 280.
    void restDetailPane();
    void emptyPaneAfterClear();

    const RecordsBrowser& browser() const { return browser_; }
    QTableView* grid() const { return grid_; }
    QLabel* statisticsLabel() const { return statistics_; }
    // Buttons of the column; the export switches them while it runs.
    QPushButton* RzBitBtn_Hist_Search_Period = nullptr;
    QPushButton* RzBitBtn_Hist_ShowAll = nullptr;
    QPushButton* RzBitBtn_Hist_Search_Idsn = nullptr;
    QPushButton* RzBitBtn_Hist_ExportExcel = nullptr;
    QPushButton* RzBitBtn_Hist_ExportAbort = nullptr;
    QPushButton* RzBitBtn_DownTemplate = nullptr;
    QPushButton* RzBitBtn_ImportExcel = nullptr;
    QPushButton* RzBitBtn_Hist_DropData = nullptr;

    // The spreadsheet buttons. The export writes on a worker task from the listing's rows in
    // grid order, shared rather than copied; the page shows its progress and stays responsive.
    void RzBitBtn_DownTemplateClick();
    void RzBitBtn_ImportExcelClick();
    void RzBitBtn_Hist_ExportExcelClick();
    void RzBitBtn_Hist_ExportAbortClick();
    bool exportRunning() const { return exportTask_ != nullptr; }
    // The station closes during an export: it stops as at the abort button (rows not yet written
    // are dropped and no file is made; one already being finished is completed), without its
    // closing box.
    void stopExportForExit();
    // An export or an import holds the buttons (the window keeps its page meanwhile). Written
    // only by this page.
    bool ExportRunning() const { return exportButtonsLocked_; }
    // The import reads and checks its workbook on a worker task; the boxes and the write
    // follow on the GUI thread.
    bool importRunning() const { return importTask_ != nullptr; }
    // Tests answer the file dialogs; nullptr restores the real ones.
    void setFileChooser(FileChooser* files);
    // Runs on the export's thread before each row (tests hold the export there).
    void setExportRowHook(std::function<void(int)> hook) { exportRowHook_ = std::move(hook); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

signals:
    // The export ended (written, stopped or failed) and the buttons are back.
    void exportFinished();
    // The import ended (imported, refused or cancelled) and the buttons are back.
    void importFinished();

private:
    void buildGrid();
    QWidget* buildColumn();
    void buildControls(QGroupBox* group);

    void showListing(RecordsBrowser::Outcome outcome);
    void applyButtons();
    void ShowRecordDetail(int viewRow);
    void placeDetailPane();
    void fillPreset(Preset preset);
    void raisePresets();
    void searchPeriod();
    void searchIdsn();
    void titleClicked(int column);
    void dropData();
    void setExportButtons(bool running);
    void showExportProgress();
    void exportDone();
    void importRead(const QString& path);

    friend struct StateTestAccess; // tests set up states no export of theirs reaches

    StationContext& ctx_;
    Database& db_;
    bool exportButtonsLocked_ = false;
    RecordsBrowser browser_;
    std::function<void()> clearCommand_;

    RecordsTableModel* model_ = nullptr;
    QTableView* grid_ = nullptr;
    QWidget* column_ = nullptr;
    QTextEdit* detail_ = nullptr;
    QGroupBox* photos_ = nullptr;
    QLabel* cardImage_ = nullptr;
    QLabel* personImage_ = nullptr;
    QFrame* personFrame_ = nullptr;
    QLabel* personLabel_ = nullptr;
    QButtonGroup* scope_ = nullptr;
    QDateTimeEdit* start_ = nullptr;
    QDateTimeEdit* end_ = nullptr;
    QButtonGroup* presets_ = nullptr;
    QToolButton* afternoon_ = nullptr;
    QLineEdit* idsn_ = nullptr;
    QLabel* statistics_ = nullptr;
    // The pickers' values with their seconds (the pickers show minutes only).
    QDateTime startValue_, endValue_;
    // Where the detail rules put the text's foot and the group; placeDetailPane() fits them in.
    int wantedTextHeight_ = kDetailDesignTextHeight;
    int wantedGroupTop_ = kDetailDesignGroupTop;
    bool filling_ = false;

    std::unique_ptr<FileChooser> ownFiles_;
    FileChooser* files_ = nullptr;
    std::unique_ptr<ExchangeOperations> exchange_;
    ThreadTask* exportTask_ = nullptr;
    // The label follows the export's count at the timer's pace, not at every row.
    QTimer* exportTimer_ = nullptr;
    qint64 exportProgress_ = 0;
    std::function<void(int)> exportRowHook_;
    ThreadTask* importTask_ = nullptr;
    std::shared_ptr<ExchangeOperations::LoadedRoster> importLoaded_;
    QString statisticsBeforeImport_; // shown again when nothing was imported
};

} // namespace qv
