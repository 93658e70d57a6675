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
            scorePercentText(r.score)};
}

QStringList exportHeaders(const QStringList& captions) {
    return QStringList(captions) << QStringLiteral("相似度");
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

ExportOutcome exportRows(const std::vector<ListingRow>& rows, const QStringList& headers,
                         const QString& target, const std::atomic_bool& abort,
                         const std::function<void(int)>& progress) {
    ResultWorkbook workbook(target, headers);
    int ordinal = 0;
    for (const ListingRow& row : rows) {
        if (progress)
            progress(++ordinal);
        workbook.addRow(exportCells(row));
        if (abort.load(std::memory_order_relaxed))
            return ExportOutcome::Stopped; // the workbook is dropped unwritten
    }
    if (progress)
        progress(kFinishing);
    workbook.finish();
    return ExportOutcome::Written;
}

} // namespace qv
