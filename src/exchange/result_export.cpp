#include "result_export.h"

#include "cell_text.h"
#include "xlsx_writer.h"

namespace qv {

QStringList exportCells(const ListingRow& r) {
    return {r.name,
            r.gender,
            r.idsn,
            exportDateTime(r.signtime),
            r.signres,
            r.mobile,
            r.address,
            exportDateTime(r.signstart),
            exportDateTime(r.signstop),
            r.remark,
            scorePercentText(r.score),
            r.reviewVerdict,
            r.reviewOperator,
            r.reviewReason};
}

QStringList exportHeaders(const QStringList& captions) {
    return QStringList(captions) << QStringLiteral("相似度") << QStringLiteral("人工核验")
                                 << QStringLiteral("核验人") << QStringLiteral("人工核验原因");
}

QStringList gridCaptions() {
    QStringList out;
    for (const GridColumnSpec& c : gridColumns())
        out << QString::fromUtf8(c.title);
    return out;
}

QString proposedExportName(const QDateTime& now) {
    return now.toString(QStringLiteral("yyyyMMddHHmm")) + QStringLiteral("核验数据.xlsx");
}

namespace {

template <class CellsAt, class Stop>
ExportOutcome writeCells(int count, const CellsAt& cellsAt, const QStringList& headers,
                         const QString& target, const Stop& stop,
                         const std::function<void(int)>& progress) {
    ResultWorkbook workbook(target, headers);
    for (int i = 0; i < count; ++i) {
        if (progress)
            progress(i + 1);
        workbook.addRow(cellsAt(i));
        if (stop())
            return ExportOutcome::Stopped; // the workbook is dropped unwritten
    }
    if (progress)
        progress(kFinishing);
    workbook.finish();
    return ExportOutcome::Written;
}

template <class RowAt, class Stop>
ExportOutcome writeRows(int count, const RowAt& rowAt, const QStringList& headers,
                        const QString& target, const Stop& stop,
                        const std::function<void(int)>& progress) {
    return writeCells(
        count, [&](int i) { return exportCells(rowAt(i)); }, headers, target, stop, progress);
}

} // namespace

ExportOutcome exportRows(const std::vector<ListingRow>& rows,
                         const std::vector<QStringList>& trailing, const QStringList& headers,
                         const QString& target, const std::atomic_bool& abort) {
    return writeCells(
        static_cast<int>(rows.size()),
        [&](int i) { return exportCells(rows[size_t(i)]) + trailing.at(size_t(i)); }, headers,
        target, [&] { return abort.load(std::memory_order_relaxed); }, {});
}

ExportOutcome exportRows(const std::vector<ListingRow>& rows, const QStringList& headers,
                         const QString& target, const std::atomic_bool& abort,
                         const std::function<void(int)>& progress) {
    return writeRows(
        static_cast<int>(rows.size()), [&](int i) -> const ListingRow& { return rows[size_t(i)]; },
        headers, target, [&] { return abort.load(std::memory_order_relaxed); }, progress);
}

ExportOutcome exportRows(const ListingRows& rows, const QStringList& headers, const QString& target,
                         const std::function<bool()>& stopRequested,
                         const std::function<void(int)>& progress) {
    return writeRows(
        rows.size(), [&](int i) -> const ListingRow& { return rows.at(i); }, headers, target,
        [&] { return stopRequested && stopRequested(); }, progress);
}

} // namespace qv
