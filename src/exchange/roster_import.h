#pragma once

#include "exchange_error.h"
#include "xlsx_reader.h"

#include "records/roster_rules.h"

#include <QDateTime>
#include <QString>
#include <functional>
#include <vector>

namespace qv {

class Database;

// One roster row, cleaned and converted as it goes into the table.
struct RosterEntry {
    int row = 0; // its number in the sheet
    QString name, idsn, mobile, remark;
    QDateTime start, stop; // invalid: no bound
    // Empty when the row can be stored; otherwise the first fault, e.g. "姓名不能为空：行号 5".
    QString fault;
    bool idMatches = true; // the ID number fits the citizen ID pattern
};

// A row the check pass has to tell the operator about, in row order.
struct RosterFinding {
    int row = 0;
    bool askId = false; // the ID number is outside the pattern: the operator confirms it
    QString idsn;
    QString fault; // empty: the row is sound once its ID number is confirmed
};

// A database refusal in the write pass; the table is as it was before the import.
class RosterWriteError : public ExchangeError {
public:
    RosterWriteError(int row, const QString& reason);
    int row() const { return row_; }

private:
    int row_;
};

// A roster workbook read once and checked and written in two passes. Columns by position:
// name, ID number, telephone, start, end, remark.
class RosterImport {
public:
    // More blank rows than this among the data rows are no roster, but a damaged or
    // hostile sheet (a lone row numbered 1048576).
    static constexpr int kMaxBlankRows = 1000;

    // The widths of the table's columns, in characters.
    static constexpr int kNameWidth = roster::kNameWidth, kIdsnWidth = roster::kIdsnWidth,
                         kMobileWidth = roster::kMobileWidth, kRemarkWidth = roster::kRemarkWidth;

    explicit RosterImport(Worksheet sheet);
    // Throws ExchangeError (ExchangeStopped when control asks to stop); any thread.
    static RosterImport read(const QString& path, const ReadControl& control = {});

    // n: the data rows, header excluded.
    int rowCount() const { return std::max(0, sheet_.lastRow() - 1); }
    const Worksheet& sheet() const { return sheet_; }
    // Row N (2 .. n+1) as it would be stored, with its first fault.
    RosterEntry entry(int row) const;

    enum class CheckResult { Passed, Faulty, Rejected };
    // The check pass, rows in order. A faulty row goes to onFault("行号：N  <fault>"); an ID
    // number outside the pattern goes to confirmId(row, idsn), whose false ends the pass at
    // once (Rejected). Throws ExchangeError for a sheet with too many blank rows, before any
    // row is looked at.
    CheckResult check(const std::function<void(int row, const QString& message)>& onFault,
                      const std::function<bool(int row, const QString& idsn)>& confirmId) const;
    // The same pass split in two: survey() looks at every row without asking anything (any
    // thread; progress gets the row reached), replay() asks and reports in row order.
    std::vector<RosterFinding> survey(const ReadControl& control = {}) const;
    static CheckResult replay(const std::vector<RosterFinding>& findings,
                              const std::function<void(int row, const QString& message)>& onFault,
                              const std::function<bool(int row, const QString& idsn)>& confirmId);

    // The write pass in one transaction, the clearing included: all rows or none. Throws
    // RosterWriteError (table unchanged), DatabaseError when the transaction cannot start, or
    // ExchangeStopped when stopRequested says so between rows (table unchanged).
    void write(Database& db, bool clearFirst, const ReadControl& control = {}) const;

    // The question asked for an ID number outside the pattern.
    static QString idQuestion(int row, const QString& idsn);

private:
    Worksheet sheet_;
};

} // namespace qv
