#pragma once

#include "exchange_error.h"
#include "xlsx_reader.h"

#include <QDateTime>
#include <QString>
#include <functional>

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

    explicit RosterImport(Worksheet sheet);
    // Throws ExchangeError.
    static RosterImport read(const QString& path);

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

    // The write pass in one transaction, the clearing included: all rows or none. Throws
    // RosterWriteError (table unchanged) or DatabaseError when the transaction cannot start.
    void write(Database& db, bool clearFirst) const;

    // The question asked for an ID number outside the pattern.
    static QString idQuestion(int row, const QString& idsn);

private:
    Worksheet sheet_;
};

} // namespace qv
