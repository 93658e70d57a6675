#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>
#include <map>
#include <zip.h>

namespace qv::bench {

// A workbook of about 200 KB whose sheet inflates to 200 MB of rows of empty cells (deflated
// at the highest level): the shape of the hostile workbook the import must refuse quickly.
inline bool writeHostileWorkbook(const QString& path) {
    const QByteArray rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
    std::map<QString, QByteArray> parts;
    parts[QStringLiteral("_rels/.rels")] = "<Relationships><Relationship Id=\"rId1\" Type=\"" +
                                           rel +
                                           "officeDocument\" Target=\"xl/workbook.xml\"/>"
                                           "</Relationships>";
    parts[QStringLiteral("xl/workbook.xml")] =
        "<workbook xmlns:r=\"" + rel.chopped(1) +
        "\"><sheets><sheet name=\"S\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>";
    parts[QStringLiteral("xl/_rels/workbook.xml.rels")] =
        "<Relationships><Relationship Id=\"rId1\" Type=\"" + rel +
        "worksheet\" Target=\"worksheets/sheet1.xml\"/></Relationships>";
    QByteArray row = "<row>";
    for (int c = 0; c < 16384; ++c)
        row += "<c/>";
    row += "</row>";
    QByteArray sheet = "<worksheet><sheetData>";
    sheet.reserve(200 << 20);
    while (sheet.size() + row.size() < (200 << 20) - 64)
        sheet += row;
    sheet += "</sheetData></worksheet>";
    parts[QStringLiteral("xl/worksheets/sheet1.xml")] = std::move(sheet);
    int error = 0;
    zip_t* z = zip_open(QFile::encodeName(path).constData(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!z)
        return false;
    for (const auto& [name, bytes] : parts) {
        zip_source_t* src = zip_source_buffer(z, bytes.constData(), zip_uint64_t(bytes.size()), 0);
        const zip_int64_t index = zip_file_add(z, name.toUtf8().constData(), src, 0);
        if (index < 0) {
            zip_source_free(src);
            zip_discard(z);
            return false;
        }
        zip_set_file_compression(z, zip_uint64_t(index), ZIP_CM_DEFLATE, 9);
    }
    return zip_close(z) == 0;
}

} // namespace qv::bench
