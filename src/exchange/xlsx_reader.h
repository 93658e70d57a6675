#pragma once

#include "exchange_error.h"

#include <QByteArray>
#include <QString>
#include <functional>
#include <vector>

namespace qv {

struct SheetCell {
    enum class Kind { Empty, Text, Number, Boolean, Error };
    Kind kind = Kind::Empty;
    QString text;      // as the import reads it: a number in general decimal form
    double number = 0; // Number only
    bool empty() const { return kind == Kind::Empty || (kind == Kind::Text && text.isEmpty()); }
};

// One row that holds at least one cell with a value (in any column, kept or not).
struct SheetRow {
    int number = 0;               // 1-based, as in the sheet
    std::vector<SheetCell> cells; // the kept columns from A on; shorter when the rest is empty
    const SheetCell& cell(int column) const; // 0-based; an empty cell beyond the stored ones
};

struct Worksheet {
    QString name;
    bool date1904 = false;
    std::vector<SheetRow> rows; // ascending numbers
    // The last row that holds a value; 0 for an empty sheet.
    int lastRow() const { return rows.empty() ? 0 : rows.back().number; }
    const SheetRow* row(int number) const; // nullptr for a row without values
};

struct ReadLimits {
    qint64 maxEntryBytes = 200LL * 1024 * 1024; // per package part, claimed or inflated
    int keptColumns = 16;
    // Elements a part may hold besides 16 for each kept cell or string: markup that carries
    // nothing kept (empty cells, far columns, formatting) is bounded by what is kept.
    qint64 freeElements = 2'000'000;
    // Refused as soon as more rows than this without a value lie among the rows from 2 on
    // (a roster's data rows); negative: no bound.
    int maxBlankRows = -1;
};

// What a long read reports and how it is stopped (any thread: it is called on the reader's).
struct ReadControl {
    std::function<void(int row)> progress; // the sheet row reached, now and then
    std::function<bool()> stopRequested;   // true: the read throws ExchangeStopped
};

// The first worksheet in workbook order, read as a stream: only the kept cells are held, and
// a bound passed ends the read at once. Throws ExchangeError with the reason in Chinese.
Worksheet readFirstWorksheet(const QString& path, const ReadLimits& limits = {},
                             const ReadControl& control = {});

// One part of a zip package, refused when it claims or inflates to more than maxBytes.
// Throws ExchangeError; a missing part gives an empty array when optional.
QByteArray readPackagePart(const QString& path, const QString& part, qint64 maxBytes,
                           bool optional = false);

// "AB12" -> column 27 (0-based 27), row 12; false for anything else.
bool parseCellReference(const char* ref, int& column, int& row);

} // namespace qv
