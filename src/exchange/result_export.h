#pragma once

#include "exchange_error.h"
#include "records/browser.h"

#include <QStringList>
#include <atomic>
#include <functional>
#include <vector>

namespace qv {

// The cells of one exported record: the eleven of columns A to K, then the operator's decision
// about the result in L to N (verdict, operator, reason), so a reader of A to K reads on as before.
QStringList exportCells(const ListingRow& row);
// Row 1: the grid's captions in grid order, then "相似度", then the decision's three.
QStringList exportHeaders(const QStringList& gridCaptions);
// The grid's own captions, for a caller without a grid.
QStringList gridCaptions();
// "yyyyMMddHHmm核验数据.xlsx"
QString proposedExportName(const QDateTime& now);

enum class ExportOutcome { Written, Stopped };

// What an export reports while it runs: before each row its ordinal (from 1), then
// kFinishing once the rows are done and the workbook is being written.
inline constexpr int kFinishing = -1;

// Writes rows in order into target. The abort flag is looked at after each whole row; a
// stopped export writes nothing. Throws ExchangeError; the target is then as it was.
// Safe to run on a worker thread: it touches nothing but its arguments.
ExportOutcome exportRows(const std::vector<ListingRow>& rows, const QStringList& headers,
                         const QString& target, const std::atomic_bool& abort,
                         const std::function<void(int)>& progress = {});
// The same with further cells after those of each row: trailing[i] for rows[i]; headers
// name them all.
ExportOutcome exportRows(const std::vector<ListingRow>& rows,
                         const std::vector<QStringList>& trailing, const QStringList& headers,
                         const QString& target, const std::atomic_bool& abort);
// The same over shared listing rows in their view order, stopping when stopRequested says so.
ExportOutcome exportRows(const ListingRows& rows, const QStringList& headers, const QString& target,
                         const std::function<bool()>& stopRequested,
                         const std::function<void(int)>& progress = {});

} // namespace qv
