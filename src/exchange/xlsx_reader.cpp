#include "xlsx_reader.h"

#include "cell_text.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <pugixml.hpp>
#include <zip.h>

namespace qv {

namespace {

constexpr int kMaxRow = 1048576; // the largest sheet the spreadsheet programs make
constexpr int kMaxColumn = 16384;

[[noreturn]] void fail(const QString& text) {
    throw ExchangeError(text);
}

QString partName(const QString& part) {
    return QStringLiteral("“") + part + QStringLiteral("”");
}

struct ZipCloser {
    void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};

class Package {
public:
    explicit Package(const QString& path) {
        const QFileInfo info(path);
        if (!info.exists())
            fail(QStringLiteral("文件不存在。"));
        if (!info.isFile() || !info.isReadable())
            fail(QStringLiteral("文件无法读取（没有读取权限或不是普通文件）。"));
        int error = 0;
        zip_.reset(zip_open(QFile::encodeName(path).constData(), ZIP_RDONLY, &error));
        if (!zip_) {
            if (error == ZIP_ER_NOZIP || error == ZIP_ER_INCONS)
                fail(QStringLiteral("文件不是EXCEL工作簿（xlsx）：不是有效的压缩包。"));
            zip_error_t ze;
            zip_error_init_with_code(&ze, error);
            const QString why = QString::fromLocal8Bit(zip_error_strerror(&ze));
            zip_error_fini(&ze);
            fail(QStringLiteral("文件无法打开：") + why);
        }
    }

    bool has(const QString& part) const { return locate(part) >= 0; }

    QByteArray read(const QString& part, qint64 maxBytes, bool optional) const {
        const zip_int64_t index = locate(part);
        if (index < 0) {
            if (optional)
                return {};
            fail(QStringLiteral("文件不是EXCEL工作簿（xlsx）：缺少") + partName(part) +
                 QStringLiteral("。"));
        }
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(zip_.get(), static_cast<zip_uint64_t>(index), 0, &st) != 0)
            fail(QStringLiteral("工作簿已损坏：") + partName(part) + QStringLiteral("无法读取。"));
        if ((st.valid & ZIP_STAT_SIZE) && st.size > static_cast<zip_uint64_t>(maxBytes))
            tooLarge(part, maxBytes);
        std::unique_ptr<zip_file_t, ZipFileCloser> file(
            zip_fopen_index(zip_.get(), static_cast<zip_uint64_t>(index), 0));
        if (!file)
            fail(QStringLiteral("工作簿已损坏：") + partName(part) + QStringLiteral("无法解压（") +
                 QString::fromLocal8Bit(zip_strerror(zip_.get())) + QStringLiteral("）。"));
        QByteArray out;
        if (st.valid & ZIP_STAT_SIZE)
            out.reserve(static_cast<qsizetype>(st.size));
        char buffer[1 << 16];
        for (;;) {
            const zip_int64_t n = zip_fread(file.get(), buffer, sizeof buffer);
            if (n < 0)
                fail(QStringLiteral("工作簿已损坏：") + partName(part) +
                     QStringLiteral("无法解压（") +
                     QString::fromLocal8Bit(zip_file_strerror(file.get())) +
                     QStringLiteral("）。"));
            if (n == 0)
                break;
            // The size in the directory may lie: count what really comes out.
            if (out.size() + n > maxBytes)
                tooLarge(part, maxBytes);
            out.append(buffer, static_cast<qsizetype>(n));
        }
        return out;
    }

private:
    [[noreturn]] static void tooLarge(const QString& part, qint64 maxBytes) {
        fail(QStringLiteral("工作簿内容") + partName(part) + QStringLiteral("解压后超过 ") +
             QString::number(maxBytes / (1024 * 1024)) +
             QStringLiteral(" MB，可能是恶意文件，不予读取。"));
    }

    zip_int64_t locate(const QString& part) const {
        return zip_name_locate(zip_.get(), part.toUtf8().constData(), ZIP_FL_NOCASE);
    }

    std::unique_ptr<zip_t, ZipCloser> zip_;
};

// Parses one part; parts come from outside, so a document type declaration (the road to
// entity expansion) is refused outright rather than parsed.
void parsePart(pugi::xml_document& doc, QByteArray& bytes, const QString& part) {
    const auto flags = pugi::parse_default | pugi::parse_doctype | pugi::parse_ws_pcdata_single;
    const pugi::xml_parse_result r =
        doc.load_buffer_inplace(bytes.data(), static_cast<size_t>(bytes.size()), flags);
    if (!r)
        fail(QStringLiteral("工作簿已损坏：") + partName(part) + QStringLiteral("无法解析（") +
             QString::fromUtf8(r.description()) + QStringLiteral("，位置 ") +
             QString::number(r.offset) + QStringLiteral("）。"));
    for (pugi::xml_node n = doc.first_child(); n; n = n.next_sibling())
        if (n.type() == pugi::node_doctype)
            fail(QStringLiteral(
                     "工作簿含有不允许的文档类型声明（DOCTYPE），可能是恶意文件，不予读取：") +
                 partName(part) + QStringLiteral("。"));
}

// Element names without their namespace prefix.
const char* localName(const pugi::xml_node& n) {
    const char* name = n.name();
    const char* colon = std::strrchr(name, ':');
    return colon ? colon + 1 : name;
}
bool is(const pugi::xml_node& n, const char* name) {
    return n.type() == pugi::node_element && std::strcmp(localName(n), name) == 0;
}
pugi::xml_node child(const pugi::xml_node& n, const char* name) {
    for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling())
        if (is(c, name))
            return c;
    return {};
}
pugi::xml_attribute attribute(const pugi::xml_node& n, const char* name) {
    for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute()) {
        const char* an = a.name();
        const char* colon = std::strrchr(an, ':');
        if (std::strcmp(colon ? colon + 1 : an, name) == 0)
            return a;
    }
    return {};
}

// "_x000D_" escapes of characters XML cannot carry.
QString unescapeOoxml(const QString& text) {
    if (!text.contains(QStringLiteral("_x")))
        return text;
    static const QRegularExpression escape(QStringLiteral("_x([0-9A-Fa-f]{4})_"));
    QString out;
    qsizetype last = 0;
    auto it = escape.globalMatch(text);
    while (it.hasNext()) {
        const auto m = it.next();
        out += text.mid(last, m.capturedStart() - last);
        out += QChar(static_cast<char16_t>(m.captured(1).toUInt(nullptr, 16)));
        last = m.capturedEnd();
    }
    return out + text.mid(last);
}

// The text of a string item: its own <t>, or its rich text runs; phonetic runs left out.
QString stringItemText(const pugi::xml_node& item) {
    QString out;
    for (pugi::xml_node c = item.first_child(); c; c = c.next_sibling()) {
        if (is(c, "t"))
            out += QString::fromUtf8(c.text().get());
        else if (is(c, "r"))
            if (const pugi::xml_node t = child(c, "t"))
                out += QString::fromUtf8(t.text().get());
    }
    return unescapeOoxml(out);
}

// Target of a relationship, as a path inside the package.
QString resolveTarget(const QString& baseFolder, const QString& target) {
    if (target.startsWith(u'/'))
        return target.mid(1);
    const QString joined = baseFolder.isEmpty() ? target : baseFolder + u'/' + target;
    QStringList out;
    for (const QString& p : joined.split(u'/', Qt::SkipEmptyParts)) {
        if (p == QStringLiteral("..")) {
            if (!out.isEmpty())
                out.removeLast();
        } else if (p != QStringLiteral(".")) {
            out << p;
        }
    }
    return out.join(u'/');
}

QString folderOf(const QString& part) {
    const qsizetype slash = part.lastIndexOf(u'/');
    return slash < 0 ? QString() : part.left(slash);
}
QString relsOf(const QString& part) {
    const QString folder = folderOf(part);
    const QString file = part.mid(folder.isEmpty() ? 0 : folder.size() + 1);
    return (folder.isEmpty() ? QString() : folder + u'/') + QStringLiteral("_rels/") + file +
           QStringLiteral(".rels");
}

struct Relationship {
    QString type, target;
};

std::vector<std::pair<QString, Relationship>> readRelationships(const Package& pkg,
                                                                const QString& relsPart,
                                                                const QString& baseFolder,
                                                                qint64 maxBytes) {
    std::vector<std::pair<QString, Relationship>> out;
    QByteArray bytes = pkg.read(relsPart, maxBytes, true);
    if (bytes.isEmpty())
        return out;
    pugi::xml_document doc;
    parsePart(doc, bytes, relsPart);
    const pugi::xml_node root = doc.document_element();
    for (pugi::xml_node r = root.first_child(); r; r = r.next_sibling()) {
        if (!is(r, "Relationship"))
            continue;
        if (QString::fromUtf8(r.attribute("TargetMode").value()) == QStringLiteral("External"))
            continue;
        out.emplace_back(
            QString::fromUtf8(r.attribute("Id").value()),
            Relationship{
                QString::fromUtf8(r.attribute("Type").value()),
                resolveTarget(baseFolder, QString::fromUtf8(r.attribute("Target").value()))});
    }
    return out;
}

int parseRowNumber(const char* text) {
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || v < 1 || v > kMaxRow)
        fail(QStringLiteral("工作表已损坏：行号“") + QString::fromUtf8(text) +
             QStringLiteral("”无效（应为 1 到 1048576）。"));
    return static_cast<int>(v);
}

} // namespace

const SheetCell& SheetRow::cell(int column) const {
    static const SheetCell kEmpty;
    return column >= 0 && static_cast<size_t>(column) < cells.size()
               ? cells[static_cast<size_t>(column)]
               : kEmpty;
}

const SheetRow* Worksheet::row(int number) const {
    const auto it = std::lower_bound(rows.begin(), rows.end(), number,
                                     [](const SheetRow& r, int n) { return r.number < n; });
    return it != rows.end() && it->number == number ? &*it : nullptr;
}

bool parseCellReference(const char* ref, int& column, int& row) {
    const char* p = ref;
    int c = 0;
    while (*p >= 'A' && *p <= 'Z') {
        c = c * 26 + (*p - 'A' + 1);
        if (c > kMaxColumn)
            return false;
        ++p;
    }
    if (p == ref || c == 0)
        return false;
    char* end = nullptr;
    const long r = std::strtol(p, &end, 10);
    if (end == p || *end != '\0' || r < 1 || r > kMaxRow)
        return false;
    column = c - 1;
    row = static_cast<int>(r);
    return true;
}

QByteArray readPackagePart(const QString& path, const QString& part, qint64 maxBytes,
                           bool optional) {
    return Package(path).read(part, maxBytes, optional);
}

Worksheet readFirstWorksheet(const QString& path, const ReadLimits& limits) {
    const Package pkg(path);
    const qint64 maxBytes = limits.maxEntryBytes;

    // The workbook part, through the package's own relationships.
    QString workbookPart = QStringLiteral("xl/workbook.xml");
    for (const auto& [id, rel] :
         readRelationships(pkg, QStringLiteral("_rels/.rels"), {}, maxBytes))
        if (rel.type.endsWith(QStringLiteral("/officeDocument"))) {
            workbookPart = rel.target;
            break;
        }
    QByteArray workbookBytes = pkg.read(workbookPart, maxBytes, true);
    if (workbookBytes.isEmpty())
        fail(QStringLiteral("文件不是EXCEL工作簿（xlsx）：缺少工作簿内容。"));
    pugi::xml_document workbook;
    parsePart(workbook, workbookBytes, workbookPart);
    const pugi::xml_node wbRoot = workbook.document_element();
    if (!is(wbRoot, "workbook"))
        fail(QStringLiteral("文件不是EXCEL工作簿（xlsx）：工作簿内容无法识别。"));

    Worksheet sheet;
    if (const pugi::xml_node pr = child(wbRoot, "workbookPr")) {
        const QString v = QString::fromUtf8(pr.attribute("date1904").value());
        sheet.date1904 =
            v == QStringLiteral("1") || v.compare(QStringLiteral("true"), Qt::CaseInsensitive) == 0;
    }
    const pugi::xml_node first = child(child(wbRoot, "sheets"), "sheet");
    if (!first)
        fail(QStringLiteral("工作簿中没有工作表。"));
    sheet.name = QString::fromUtf8(first.attribute("name").value());
    const QString sheetId = QString::fromUtf8(attribute(first, "id").value());

    const QString wbFolder = folderOf(workbookPart);
    QString sheetPart, stringsPart;
    for (const auto& [id, rel] : readRelationships(pkg, relsOf(workbookPart), wbFolder, maxBytes)) {
        if (id == sheetId)
            sheetPart = rel.target;
        if (rel.type.endsWith(QStringLiteral("/sharedStrings")))
            stringsPart = rel.target;
    }
    if (sheetPart.isEmpty())
        fail(QStringLiteral("工作簿已损坏：找不到第一个工作表“") + sheet.name +
             QStringLiteral("”的内容。"));
    if (!pkg.has(sheetPart))
        fail(QStringLiteral("第一个工作表“") + sheet.name +
             QStringLiteral("”不是普通工作表（可能是图表页），无法导入。"));
    if (stringsPart.isEmpty() && pkg.has(wbFolder + QStringLiteral("/sharedStrings.xml")))
        stringsPart = wbFolder + QStringLiteral("/sharedStrings.xml");

    std::vector<QString> strings;
    if (!stringsPart.isEmpty()) {
        QByteArray bytes = pkg.read(stringsPart, maxBytes, true);
        if (!bytes.isEmpty()) {
            pugi::xml_document doc;
            parsePart(doc, bytes, stringsPart);
            for (pugi::xml_node si = doc.document_element().first_child(); si;
                 si = si.next_sibling())
                if (is(si, "si"))
                    strings.push_back(stringItemText(si));
        }
    }

    QByteArray sheetBytes = pkg.read(sheetPart, maxBytes, false);
    pugi::xml_document doc;
    parsePart(doc, sheetBytes, sheetPart);
    const pugi::xml_node data = child(doc.document_element(), "sheetData");
    const size_t kept = static_cast<size_t>(std::max(0, limits.keptColumns));
    int previousRow = 0;
    for (pugi::xml_node r = data.first_child(); r; r = r.next_sibling()) {
        if (!is(r, "row"))
            continue;
        const pugi::xml_attribute rAttr = r.attribute("r");
        const int number = rAttr ? parseRowNumber(rAttr.value()) : previousRow + 1;
        if (number > kMaxRow)
            fail(QStringLiteral("工作表已损坏：行数超过 1048576。"));
        if (number <= previousRow)
            fail(QStringLiteral("工作表已损坏：行号顺序错乱（第 ") + QString::number(number) +
                 QStringLiteral(" 行）。"));
        previousRow = number;

        SheetRow row;
        row.number = number;
        bool anyValue = false;
        int previousColumn = -1;
        for (pugi::xml_node c = r.first_child(); c; c = c.next_sibling()) {
            if (!is(c, "c"))
                continue;
            int column = previousColumn + 1, refRow = 0;
            if (const pugi::xml_attribute ref = c.attribute("r"))
                if (!parseCellReference(ref.value(), column, refRow))
                    fail(QStringLiteral("工作表已损坏：单元格位置“") +
                         QString::fromUtf8(ref.value()) + QStringLiteral("”无效。"));
            if (column >= kMaxColumn)
                fail(QStringLiteral("工作表已损坏：列数超过 16384。"));
            previousColumn = column;

            SheetCell cell;
            const char* type = c.attribute("t").value();
            const pugi::xml_node v = child(c, "v");
            const char* value = v.text().get();
            if (std::strcmp(type, "s") == 0) {
                if (v) {
                    char* end = nullptr;
                    const unsigned long index = std::strtoul(value, &end, 10);
                    if (end == value || *end != '\0' || index >= strings.size())
                        fail(QStringLiteral("工作表已损坏：共享字符串编号“") +
                             QString::fromUtf8(value) + QStringLiteral("”不存在。"));
                    cell = {SheetCell::Kind::Text, strings[index], 0};
                }
            } else if (std::strcmp(type, "inlineStr") == 0) {
                if (const pugi::xml_node inlineItem = child(c, "is"))
                    cell = {SheetCell::Kind::Text, stringItemText(inlineItem), 0};
            } else if (std::strcmp(type, "str") == 0 || std::strcmp(type, "d") == 0) {
                if (v)
                    cell = {SheetCell::Kind::Text, unescapeOoxml(QString::fromUtf8(value)), 0};
            } else if (std::strcmp(type, "b") == 0) {
                if (v)
                    cell = {SheetCell::Kind::Boolean,
                            std::strcmp(value, "1") == 0 ? QStringLiteral("TRUE")
                                                         : QStringLiteral("FALSE"),
                            0};
            } else if (std::strcmp(type, "e") == 0) {
                if (v)
                    cell = {SheetCell::Kind::Error, QString::fromUtf8(value), 0};
            } else if (v && *value) {
                char* end = nullptr;
                const double parsed = std::strtod(value, &end);
                if (end == value || *end != '\0')
                    fail(QStringLiteral("工作表已损坏：单元格中的数字“") +
                         QString::fromUtf8(value) + QStringLiteral("”无效。"));
                cell = {SheetCell::Kind::Number, generalNumberText(parsed), parsed};
            }
            if (cell.empty())
                continue;
            anyValue = true;
            if (static_cast<size_t>(column) < kept) {
                if (row.cells.size() <= static_cast<size_t>(column))
                    row.cells.resize(static_cast<size_t>(column) + 1);
                row.cells[static_cast<size_t>(column)] = std::move(cell);
            }
        }
        if (anyValue)
            sheet.rows.push_back(std::move(row));
    }
    return sheet;
}

} // namespace qv
