#pragma once

#include "exchange/xlsx_reader.h"

#include <QByteArray>
#include <QFile>
#include <QString>
#include <map>
#include <pugixml.hpp>
#include <zip.h>

namespace qv::test {

// Writes a zip package from part names and contents.
inline bool writeZip(const QString& path, const std::map<QString, QByteArray>& parts) {
    int error = 0;
    zip_t* z = zip_open(QFile::encodeName(path).constData(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!z)
        return false;
    for (const auto& [name, bytes] : parts) {
        // libzip keeps the buffer until zip_close; the map outlives it.
        zip_source_t* src = zip_source_buffer(z, bytes.constData(), zip_uint64_t(bytes.size()), 0);
        if (!src || zip_file_add(z, name.toUtf8().constData(), src, ZIP_FL_ENC_UTF_8) < 0) {
            zip_source_free(src);
            zip_discard(z);
            return false;
        }
    }
    return zip_close(z) == 0;
}

// A hand-made workbook: sheets in workbook order, each with its sheetData body.
struct WorkbookSpec {
    struct Sheet {
        QString name;
        QByteArray sheetData; // the inside of <sheetData>
    };
    std::vector<Sheet> sheets;
    QByteArray sharedStrings; // the inside of <sst>; none when empty
    bool date1904 = false;
};

inline std::map<QString, QByteArray> workbookParts(const WorkbookSpec& spec) {
    std::map<QString, QByteArray> parts;
    const QByteArray ns =
        R"(xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" )"
        R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships")";
    const QByteArray rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
    parts[QStringLiteral("_rels/.rels")] =
        R"(<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
        R"(<Relationship Id="rId1" Type=")" +
        rel + R"(officeDocument" Target="xl/workbook.xml"/></Relationships>)";
    QByteArray sheets, rels;
    // Parts are numbered backwards, so workbook order and part order differ.
    const int n = int(spec.sheets.size());
    for (int i = 0; i < n; ++i) {
        const QByteArray id = "rId" + QByteArray::number(i + 10);
        const QByteArray part = "worksheets/sheet" + QByteArray::number(n - i) + ".xml";
        sheets += "<sheet name=\"" + spec.sheets[size_t(i)].name.toUtf8() + "\" sheetId=\"" +
                  QByteArray::number(i + 1) + "\" r:id=\"" + id + "\"/>";
        rels += "<Relationship Id=\"" + id + "\" Type=\"" + rel + "worksheet\" Target=\"" + part +
                "\"/>";
        parts[QStringLiteral("xl/") + QString::fromUtf8(part)] =
            "<?xml version=\"1.0\"?><worksheet " + ns + "><sheetData>" +
            spec.sheets[size_t(i)].sheetData + "</sheetData></worksheet>";
    }
    if (!spec.sharedStrings.isEmpty()) {
        rels += "<Relationship Id=\"rId99\" Type=\"" + rel +
                "sharedStrings\" Target=\"sharedStrings.xml\"/>";
        parts[QStringLiteral("xl/sharedStrings.xml")] =
            "<?xml version=\"1.0\"?><sst " + ns + ">" + spec.sharedStrings + "</sst>";
    }
    parts[QStringLiteral("xl/workbook.xml")] =
        "<?xml version=\"1.0\"?><workbook " + ns + ">" +
        (spec.date1904 ? QByteArray("<workbookPr date1904=\"1\"/>") : QByteArray()) + "<sheets>" +
        sheets + "</sheets></workbook>";
    parts[QStringLiteral("xl/_rels/workbook.xml.rels")] =
        R"(<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)" +
        rels + "</Relationships>";
    return parts;
}

inline bool writeWorkbook(const QString& path, const WorkbookSpec& spec) {
    return writeZip(path, workbookParts(spec));
}

// An inline-string cell and a number cell, for compact sheet bodies.
inline QByteArray is(const char* ref, const QString& text) {
    return QByteArray("<c r=\"") + ref + "\" t=\"inlineStr\"><is><t>" + text.toUtf8() +
           "</t></is></c>";
}
inline QByteArray num(const char* ref, double v) {
    return QByteArray("<c r=\"") + ref + "\"><v>" + QByteArray::number(v, 'g', 17) + "</v></c>";
}

// A parsed part of a written workbook.
inline bool loadPart(pugi::xml_document& doc, QByteArray& keep, const QString& path,
                     const QString& part) {
    keep = readPackagePart(path, part, 64 << 20);
    return doc.load_buffer(keep.constData(), size_t(keep.size()));
}

} // namespace qv::test
