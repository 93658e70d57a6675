#pragma once

#include "exchange_error.h"

#include <QString>
#include <QStringList>
#include <map>
#include <memory>
#include <vector>

struct lxw_workbook;
struct lxw_worksheet;
struct lxw_format;

namespace qv {

// Both workbooks are written under a passing name beside the target and renamed over it only
// when complete: a failed or stopped write leaves an existing target as it was.

// The roster template: sheet "检验人员", six headed columns with their formats and widths.
// Throws ExchangeError.
void writeRosterTemplate(const QString& path);

// The most characters (UTF-16 units) a cell may hold, and a text cut to it.
inline constexpr qsizetype kMaxCellCharacters = 32767;
QString clipToCellLimit(const QString& text);

// Width in character units that a text needs in the sheet's default font (wide characters
// count twice).
int textWidthUnits(const QString& text);

// The result export: sheet "身份核验结果", a header row and text rows, the result column
// coloured, the data area framed. Rows are streamed to disk, so memory stays flat however
// many rows come.
class ResultWorkbook {
public:
    static constexpr int kResultColumn = 4; // E: "PASS" green, anything else red

    // Throws ExchangeError.
    ResultWorkbook(const QString& target, const QStringList& headers);
    ~ResultWorkbook(); // an unfinished workbook is dropped; nothing is written
    ResultWorkbook(const ResultWorkbook&) = delete;
    ResultWorkbook& operator=(const ResultWorkbook&) = delete;

    // One data row, as many cells as there are headers. Throws ExchangeError.
    void addRow(const QStringList& cells);
    // Frames the data, fits the widths, writes and renames. Throws ExchangeError.
    void finish();

    int rowsAdded() const { return rows_; }
    QString passingPath() const { return passing_; }

private:
    void writeRow(const QStringList& cells, bool last);
    lxw_format* cellFormat(bool top, bool bottom, bool left, bool right, int colour);

    QString target_, passing_;
    int columns_ = 0;
    lxw_workbook* workbook_ = nullptr;
    lxw_worksheet* sheet_ = nullptr;
    std::map<int, lxw_format*> formats_;
    std::vector<int> widths_;
    QStringList pending_;
    bool hasPending_ = false;
    int rows_ = 0;
    int nextRow_ = 1; // 0-based sheet row of the next data row
};

} // namespace qv
