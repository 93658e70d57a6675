/*
 * Reads the first worksheet of an xlsx package, a zip archive of XML parts, into a Worksheet, and
 * can also hand back one raw part. Package wraps the libzip archive, finds parts
 * case-insensitively and caps how large each may inflate. PartReader streams one part as XML
 * tokens, inflating a block at a time and charging every start element against a budget.
 * readFirstWorksheet follows _rels/.rels to the workbook, takes its first sheet element, then
 * follows the workbook's relationships to the sheet and shared strings parts. It reads sheetData
 * while noting shared-string cells as pending, and resolveStrings fills them in one later pass.
 * Every failure throws ExchangeError through fail, and a stop request throws ExchangeStopped.
 */
#include "xlsx_reader.h"

#include "cell_text.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QXmlStreamReader>
#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>
#include <zip.h>

namespace qv {

namespace {

constexpr int kMaxRow = 1048576; // the largest sheet the spreadsheet programs make
constexpr int kMaxColumn = 16384;

// Being [[noreturn]], a branch that calls this needs no return or break after it; the Invalid case
// in PartReader::next relies on that to avoid falling into the DTD case.
[[noreturn]] void fail(const QString& text) {
    throw ExchangeError(text);
}

// Wraps a part name in curly quotes for the error messages.
QString partName(const QString& part) {
    return QStringLiteral("“") + part + QStringLiteral("”");
}

// zip_discard closes the archive without writing anything back, which fits an archive opened
// read-only.
struct ZipCloser {
    void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};

class Package {
public:
    // Existence and readability are checked apart so each gets its own message. QFile::encodeName
    // turns the path into the file system's 8-bit encoding for libzip.
    explicit Package(const QString& path) {
        const QFileInfo info(path);
        if (!info.exists())
            fail(QStringLiteral("文件不存在。"));
        if (!info.isFile() || !info.isReadable())
            fail(QStringLiteral("文件无法读取（没有读取权限或不是普通文件）。"));
        int error = 0;
        zip_.reset(zip_open(QFile::encodeName(path).constData(), ZIP_RDONLY, &error));
        if (!zip_) {
            // NOZIP and INCONS both mean the bytes are not a usable zip, so they get the "not an
            // xlsx" message. Any other code is turned into libzip's own text through a temporary
            // zip_error_t, which is finalized before failing.
            if (error == ZIP_ER_NOZIP || error == ZIP_ER_INCONS)
                fail(QStringLiteral("文件不是EXCEL工作簿（xlsx）：不是有效的压缩包。"));
            zip_error_t ze;
            zip_error_init_with_code(&ze, error);
            const QString why = QString::fromLocal8Bit(zip_error_strerror(&ze));
            zip_error_fini(&ze);
            fail(QStringLiteral("文件无法打开：") + why);
        }
    }

    // True when the archive has an entry of that name, compared without regard to case.
    bool has(const QString& part) const { return locate(part) >= 0; }

    // The part opened for reading, its claimed size checked; null when absent.
    std::unique_ptr<zip_file_t, ZipFileCloser> open(const QString& part, qint64 maxBytes) const {
        // The size checked here is only what the central directory claims; read and
        // PartReader::feed count the inflated bytes again.
        const zip_int64_t index = locate(part);
        if (index < 0)
            return nullptr;
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(zip_.get(), static_cast<zip_uint64_t>(index), 0, &st) != 0)
            fail(QStringLiteral("工作簿已损坏：") + partName(part) + QStringLiteral("无法读取。"));
        // The size is tested only when libzip reports one as valid. A part with no known size
        // passes here and is caught while it inflates.
        if ((st.valid & ZIP_STAT_SIZE) && st.size > static_cast<zip_uint64_t>(maxBytes))
            tooLarge(part, maxBytes);
        std::unique_ptr<zip_file_t, ZipFileCloser> file(
            zip_fopen_index(zip_.get(), static_cast<zip_uint64_t>(index), 0));
        if (!file)
            fail(QStringLiteral("工作簿已损坏：") + partName(part) + QStringLiteral("无法解压（") +
                 QString::fromLocal8Bit(zip_strerror(zip_.get())) + QStringLiteral("）。"));
        return file;
    }

    // Inflates the whole part into memory in 64 KiB blocks. An absent part gives an empty array
    // when optional is true and a failure otherwise, so a present but empty part looks the same to
    // an optional caller.
    QByteArray read(const QString& part, qint64 maxBytes, bool optional) const {
        const auto file = open(part, maxBytes);
        if (!file) {
            if (optional)
                return {};
            fail(QStringLiteral("文件不是EXCEL工作簿（xlsx）：缺少") + partName(part) +
                 QStringLiteral("。"));
        }
        QByteArray out;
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

    // Static so PartReader can raise the same error. The megabyte figure is integer division: a
    // 1.5 MiB limit (1572864 bytes) is shown as 1, and anything under 1 MiB as 0.
    [[noreturn]] static void tooLarge(const QString& part, qint64 maxBytes) {
        fail(QStringLiteral("工作簿内容") + partName(part) + QStringLiteral("解压后超过 ") +
             QString::number(maxBytes / (1024 * 1024)) +
             QStringLiteral(" MB，可能是恶意文件，不予读取。"));
    }

private:
    // The name goes to libzip as UTF-8, and ZIP_FL_NOCASE makes the match case-insensitive. The
    // result is the entry's index, or -1 when no entry has that name.
    zip_int64_t locate(const QString& part) const {
        return zip_name_locate(zip_.get(), part.toUtf8().constData(), ZIP_FL_NOCASE);
    }

    std::unique_ptr<zip_t, ZipCloser> zip_;
};

// One part read as a stream of XML tokens, inflated a block at a time: nothing but the
// current block is held. Every start element is counted against the part's budget, and a
// document type declaration (the road to entity expansion) is refused outright.
class PartReader {
public:
    // An absent part leaves file_ null, so callers test exists() before reading. Namespace
    // processing makes name() the local name, so elements and attributes match whatever prefix the
    // file gives them.
    PartReader(const Package& pkg, const QString& part, const ReadLimits& limits,
               const ReadControl& control)
        : part_(part), maxBytes_(limits.maxEntryBytes), budget_(limits.freeElements),
          control_(control) {
        file_ = pkg.open(part, maxBytes_);
        xml_.setNamespaceProcessing(true);
    }
    bool exists() const { return file_ != nullptr; }

    // QXmlStreamReader parses incrementally: running out of data shows up as Invalid with
    // PrematureEndOfDocumentError. That case means "feed another block and retry". Only once feed
    // has found the end of the stream (atEnd_) is it a real parse error. The loop returns every
    // token except a DTD, which always fails.
    QXmlStreamReader::TokenType next() {
        for (;;) {
            const QXmlStreamReader::TokenType t = xml_.readNext();
            switch (t) {
            case QXmlStreamReader::Invalid:
                if (xml_.error() == QXmlStreamReader::PrematureEndOfDocumentError && !atEnd_) {
                    feed();
                    continue;
                }
                fail(QStringLiteral("工作簿已损坏：") + partName(part_) +
                     QStringLiteral("无法解析（") + xml_.errorString() + QStringLiteral("，第 ") +
                     QString::number(xml_.lineNumber()) + QStringLiteral(" 行第 ") +
                     QString::number(xml_.columnNumber()) + QStringLiteral(" 列）。"));
            case QXmlStreamReader::DTD:
                fail(QStringLiteral(
                         "工作簿含有不允许的文档类型声明（DOCTYPE），可能是恶意文件，不予读取：") +
                     partName(part_) + QStringLiteral("。"));
            case QXmlStreamReader::StartElement:
                // Each start element, whether returned, skipped or read for text, passes through
                // here, so skipped markup still spends budget.
                if (++elements_ > budget_)
                    fail(QStringLiteral("工作簿内容") + partName(part_) +
                         QStringLiteral("含有过多不含数据的标记，可能是恶意文件，不予读取。"));
                // Polls for a stop only on every 65536th start element, so the callback stays
                // cheap on large parts.
                if ((elements_ & 0xffff) == 0 && control_.stopRequested && control_.stopRequested())
                    throw ExchangeStopped();
                return t;
            default:
                return t;
            }
        }
    }

    // A kept cell or string pays for the markup around it.
    void earn(qint64 elements) { budget_ += elements; }

    QXmlStreamReader& xml() { return xml_; }
    // name() is the local name, so u"sheet" matches both <sheet> and a prefixed <x:sheet>.
    bool isStart(const char16_t* name) const {
        return xml_.tokenType() == QXmlStreamReader::StartElement && xml_.name() == name;
    }
    bool isEnd(const char16_t* name) const {
        return xml_.tokenType() == QXmlStreamReader::EndElement && xml_.name() == name;
    }
    // An attribute by its local name; empty when absent.
    QStringView attribute(QStringView name) const {
        for (const QXmlStreamAttribute& a : xml_.attributes())
            if (a.name() == name)
                return a.value();
        return {};
    }
    bool hasAttribute(QStringView name) const {
        for (const QXmlStreamAttribute& a : xml_.attributes())
            if (a.name() == name)
                return true;
        return false;
    }

    // Skips to the end of the element just started, counting what lies inside.
    void skipElement() {
        int depth = 1;
        while (depth > 0) {
            const auto t = next();
            if (t == QXmlStreamReader::StartElement)
                ++depth;
            else if (t == QXmlStreamReader::EndElement)
                --depth;
            else if (t == QXmlStreamReader::EndDocument)
                return;
        }
    }
    // The character data of the element just started, inner elements skipped.
    QString elementText() {
        QString out;
        int depth = 1;
        while (depth > 0) {
            const auto t = next();
            if (t == QXmlStreamReader::StartElement)
                ++depth;
            else if (t == QXmlStreamReader::EndElement)
                --depth;
            else if (t == QXmlStreamReader::Characters && depth == 1)
                out += xml_.text();
            else if (t == QXmlStreamReader::EndDocument)
                break;
        }
        return out;
    }
    // Moves to the next start element; false at the end of the document.
    bool nextStart() {
        for (;;) {
            const auto t = next();
            if (t == QXmlStreamReader::StartElement)
                return true;
            if (t == QXmlStreamReader::EndDocument)
                return false;
        }
    }

private:
    // Reads at most one 64 KiB block and hands it to the XML reader. A null file or a zero-byte
    // read marks the end of the stream, after which next() treats the next premature end as a real
    // error.
    void feed() {
        if (!file_) {
            atEnd_ = true;
            return;
        }
        char buffer[1 << 16];
        const zip_int64_t n = zip_fread(file_.get(), buffer, sizeof buffer);
        if (n < 0)
            fail(QStringLiteral("工作簿已损坏：") + partName(part_) + QStringLiteral("无法解压（") +
                 QString::fromLocal8Bit(zip_file_strerror(file_.get())) + QStringLiteral("）。"));
        if (n == 0) {
            atEnd_ = true;
            return;
        }
        // The size in the directory may lie: count what really comes out.
        inflated_ += n;
        if (inflated_ > maxBytes_)
            Package::tooLarge(part_, maxBytes_);
        xml_.addData(QByteArray(buffer, static_cast<qsizetype>(n)));
    }

    QString part_;
    // The most bytes this part may inflate to.
    qint64 maxBytes_;
    // Start elements allowed so far; it begins at limits.freeElements and grows through earn.
    qint64 budget_;
    // Held by reference, so the ReadControl must outlive the reader.
    const ReadControl& control_;
    std::unique_ptr<zip_file_t, ZipFileCloser> file_;
    QXmlStreamReader xml_;
    qint64 inflated_ = 0;
    qint64 elements_ = 0;
    bool atEnd_ = false;
};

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

// The text of the string item just started (<si> or <is>): its own <t>, or its rich text
// runs; phonetic runs left out.
QString stringItemText(PartReader& in) {
    QString out;
    for (;;) {
        const auto t = in.next();
        if (t == QXmlStreamReader::EndElement || t == QXmlStreamReader::EndDocument)
            break; // the item's own end: inner elements are consumed below
        if (t != QXmlStreamReader::StartElement)
            continue;
        if (in.isStart(u"t")) {
            out += in.elementText();
        } else if (in.isStart(u"r")) {
            for (;;) {
                const auto rt = in.next();
                if (rt == QXmlStreamReader::EndElement || rt == QXmlStreamReader::EndDocument)
                    break;
                if (rt != QXmlStreamReader::StartElement)
                    continue;
                if (in.isStart(u"t"))
                    out += in.elementText();
                else
                    in.skipElement();
            }
        } else {
            in.skipElement();
        }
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

// "xl/workbook.xml" gives "xl"; a name with no slash gives an empty string.
QString folderOf(const QString& part) {
    const qsizetype slash = part.lastIndexOf(u'/');
    return slash < 0 ? QString() : part.left(slash);
}
// The relationships part beside a part: "xl/workbook.xml" gives "xl/_rels/workbook.xml.rels", and
// "a.xml" gives "_rels/a.xml.rels".
QString relsOf(const QString& part) {
    const QString folder = folderOf(part);
    const QString file = part.mid(folder.isEmpty() ? 0 : folder.size() + 1);
    return (folder.isEmpty() ? QString() : folder + u'/') + QStringLiteral("_rels/") + file +
           QStringLiteral(".rels");
}

struct Relationship {
    QString id, type, target;
};

// The package's internal relationships, each handed to `keep` as it is read, so a part with
// a million of them holds none.
void readRelationships(const Package& pkg, const QString& relsPart, const QString& baseFolder,
                       const ReadLimits& limits, const ReadControl& control,
                       const std::function<void(const Relationship&)>& keep) {
    // A part with no relationships part is not an error: nothing is handed to keep. Relationships
    // marked External point outside the package and are skipped. A missing attribute becomes an
    // empty string, so a missing Target resolves to the base folder.
    PartReader in(pkg, relsPart, limits, control);
    if (!in.exists())
        return;
    while (in.nextStart()) {
        if (!in.isStart(u"Relationship"))
            continue;
        if (in.attribute(u"TargetMode") == QStringLiteral("External"))
            continue;
        keep({in.attribute(u"Id").toString(), in.attribute(u"Type").toString(),
              resolveTarget(baseFolder, in.attribute(u"Target").toString())});
    }
}

// The whole text must be one number: "12" parses, but "12 ", " 12" and "" do not. from_chars
// ignores the locale, and for unsigned types it rejects "-1".
template <class T> bool parseWhole(QStringView text, T& value) {
    const QByteArray latin = text.toLatin1();
    const char* end = latin.constData() + latin.size();
    const auto [ptr, ec] = std::from_chars(latin.constData(), end, value);
    return ec == std::errc() && ptr == end && !latin.isEmpty();
}

// Any row number outside 1 to kMaxRow, or anything that is not a plain integer, fails the read.
int parseRowNumber(QStringView text) {
    long v = 0;
    if (!parseWhole(text, v) || v < 1 || v > kMaxRow)
        fail(QStringLiteral("工作表已损坏：行号“") + text.toString() +
             QStringLiteral("”无效（应为 1 到 1048576）。"));
    return static_cast<int>(v);
}

// A cell whose shared string is looked up once the sheet is read.
struct PendingString {
    // Index into sheet.rows by position, not the row's number.
    size_t row;
    // Zero-based index into that row's cells.
    int column;
    quint32 index;
};

// The shared strings that kept cells name, read up to the highest of them and no further.
void resolveStrings(const Package& pkg, const QString& stringsPart, Worksheet& sheet,
                    std::vector<PendingString>& pending, const ReadLimits& limits,
                    const ReadControl& control) {
    if (pending.empty())
        return;
    std::vector<quint32> wanted;
    wanted.reserve(pending.size());
    for (const PendingString& p : pending)
        wanted.push_back(p.index);
    std::sort(wanted.begin(), wanted.end());
    wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
    std::vector<QString> texts(wanted.size());

    size_t found = 0;
    if (!stringsPart.isEmpty()) {
        PartReader in(pkg, stringsPart, limits, control);
        quint32 index = 0;
        size_t w = 0;
        // Only <si> starts are counted: the <sst> root is passed over, and each item's inner
        // elements are consumed whole by stringItemText or skipElement.
        while (w < wanted.size() && in.exists() && in.nextStart()) {
            if (!in.isStart(u"si"))
                continue;
            if (index == wanted[w]) {
                texts[w++] = stringItemText(in);
                in.earn(16);
                ++found;
            } else {
                in.skipElement();
            }
            ++index;
        }
    }
    // Wanted indices are met in order, so wanted[found] is the first one missing. If the part has
    // only 5 items, found is 1 and the message names 7. With no strings part at all, it names the
    // smallest wanted index.
    if (found < wanted.size())
        fail(QStringLiteral("工作表已损坏：共享字符串编号“") + QString::number(wanted[found]) +
             QStringLiteral("”不存在。"));
    for (const PendingString& p : pending) {
        const size_t w = static_cast<size_t>(
            std::lower_bound(wanted.begin(), wanted.end(), p.index) - wanted.begin());
        sheet.rows[p.row].cells[static_cast<size_t>(p.column)].text = texts[w];
    }
    pending.clear();
}

// Reads <sheetData>, the reader standing on its start.
void readSheetData(PartReader& in, Worksheet& sheet, std::vector<PendingString>& pending,
                   std::vector<size_t>& onlyStrings, const ReadLimits& limits,
                   const ReadControl& control) {
    // Only columns below keptColumns are stored; a negative limit keeps none. Cells beyond it
    // still decide whether the row has a value.
    const size_t kept = static_cast<size_t>(std::max(0, limits.keptColumns));
    int previousRow = 0;
    qint64 valuedFromTwo = 0;
    for (;;) {
        const auto t = in.next();
        if (t == QXmlStreamReader::EndElement || t == QXmlStreamReader::EndDocument)
            return; // </sheetData>
        if (t != QXmlStreamReader::StartElement)
            continue;
        if (!in.isStart(u"row")) {
            in.skipElement();
            continue;
        }
        // A row without r follows the previous one. Row numbers must strictly rise, which
        // Worksheet::row's binary search depends on.
        const int number =
            in.hasAttribute(u"r") ? parseRowNumber(in.attribute(u"r")) : previousRow + 1;
        // Rows with r were already limited by parseRowNumber, so only a row numbered from
        // previousRow + 1 can reach this.
        if (number > kMaxRow)
            fail(QStringLiteral("工作表已损坏：行数超过 1048576。"));
        if (number <= previousRow)
            fail(QStringLiteral("工作表已损坏：行号顺序错乱（第 ") + QString::number(number) +
                 QStringLiteral(" 行）。"));
        previousRow = number;
        // Progress and the stop check happen only when the row number is a multiple of 256, so a
        // sheet whose numbers jump past those multiples reports less often.
        if (control.progress && (number & 0xff) == 0)
            control.progress(number);
        if (control.stopRequested && (number & 0xff) == 0 && control.stopRequested())
            throw ExchangeStopped();

        SheetRow row;
        row.number = number;
        bool anyValue = false, onlyKeptStrings = true;
        // Marks where this row's pending shared strings begin in pending.
        const size_t firstPending = pending.size();
        int previousColumn = -1;
        for (;;) {
            const auto ct = in.next();
            if (ct == QXmlStreamReader::EndElement || ct == QXmlStreamReader::EndDocument)
                break; // </row>
            if (ct != QXmlStreamReader::StartElement)
                continue;
            if (!in.isStart(u"c")) {
                in.skipElement();
                continue;
            }
            // A cell without r takes the next column, so the first such cell in a row is column 0.
            // The row part of a reference is parsed but not compared with the row's number.
            int column = previousColumn + 1, refRow = 0;
            if (in.hasAttribute(u"r")) {
                const QByteArray ref = in.attribute(u"r").toLatin1();
                if (!parseCellReference(ref.constData(), column, refRow))
                    fail(QStringLiteral("工作表已损坏：单元格位置“") +
                         in.attribute(u"r").toString() + QStringLiteral("”无效。"));
            }
            if (column >= kMaxColumn)
                fail(QStringLiteral("工作表已损坏：列数超过 16384。"));
            if (column <= previousColumn)
                fail(QStringLiteral("工作表已损坏：第 ") + QString::number(number) +
                     QStringLiteral(" 行的单元格顺序错乱。"));
            previousColumn = column;
            // An absent t gives an empty type, which takes the number branch below.
            const QString type = in.attribute(u"t").toString();

            // The cell's children: its value, or its inline string; a formula is skipped.
            QString value;
            bool hasValue = false, hasInline = false;
            QString inlineText;
            for (;;) {
                const auto vt = in.next();
                if (vt == QXmlStreamReader::EndElement || vt == QXmlStreamReader::EndDocument)
                    break; // </c>
                if (vt != QXmlStreamReader::StartElement)
                    continue;
                // If a cell has more than one <v>, the last one wins.
                if (in.isStart(u"v")) {
                    value = in.elementText();
                    hasValue = true;
                } else if (in.isStart(u"is")) {
                    inlineText = stringItemText(in);
                    hasInline = true;
                } else {
                    in.skipElement();
                }
            }

            SheetCell cell;
            bool sharedString = false;
            quint32 stringIndex = 0;
            // Only a cell of a known type that has its value becomes non-empty. A boolean is
            // "TRUE" only for the value "1", and an error cell keeps its code as text. A typeless
            // cell with an empty <v> stays empty.
            if (type == QStringLiteral("s")) {
                if (hasValue) {
                    if (!parseWhole(QStringView(value), stringIndex))
                        fail(QStringLiteral("工作表已损坏：共享字符串编号“") + value +
                             QStringLiteral("”不存在。"));
                    sharedString = true;
                }
            } else if (type == QStringLiteral("inlineStr")) {
                if (hasInline)
                    cell = {SheetCell::Kind::Text, inlineText, 0};
            } else if (type == QStringLiteral("str") || type == QStringLiteral("d")) {
                if (hasValue)
                    cell = {SheetCell::Kind::Text, unescapeOoxml(value), 0};
            } else if (type == QStringLiteral("b")) {
                if (hasValue)
                    cell = {SheetCell::Kind::Boolean,
                            value == QStringLiteral("1") ? QStringLiteral("TRUE")
                                                         : QStringLiteral("FALSE"),
                            0};
            } else if (type == QStringLiteral("e")) {
                if (hasValue)
                    cell = {SheetCell::Kind::Error, value, 0};
            } else if (hasValue && !value.isEmpty()) {
                // Numbers in the file are always written with a point, whatever the locale.
                double parsed = 0;
                if (!parseWhole(QStringView(value), parsed))
                    fail(QStringLiteral("工作表已损坏：单元格中的数字“") + value +
                         QStringLiteral("”无效。"));
                cell = {SheetCell::Kind::Number, generalNumberText(parsed), parsed};
            }
            // With keptColumns at 5, columns A to E (0 to 4) are stored.
            const bool isKept = static_cast<size_t>(column) < kept;
            if (sharedString) {
                // Its text is known only later; a far one counts as a value.
                anyValue = true;
                if (!isKept) {
                    onlyKeptStrings = false;
                    continue;
                }
                cell = {SheetCell::Kind::Text, QString(), 0};
                // sheet.rows.size() is this row's index once it is pushed below; the empty Text
                // cell is filled in by resolveStrings.
                pending.push_back({sheet.rows.size(), column, stringIndex});
            } else {
                if (cell.empty())
                    continue;
                anyValue = true;
                onlyKeptStrings = false;
                if (!isKept)
                    continue;
            }
            in.earn(16);
            // Cells grow to the highest kept column, and the gaps are default empty cells.
            if (row.cells.size() <= static_cast<size_t>(column))
                row.cells.resize(static_cast<size_t>(column) + 1);
            row.cells[static_cast<size_t>(column)] = std::move(cell);
        }
        // A row with no values is neither stored nor counted as a valued row.
        if (!anyValue) {
            pending.resize(firstPending);
            continue;
        }
        if (number >= 2) {
            // valuedFromTwo counts the valued rows numbered 2 or more so far, so blank is the
            // total of empty rows between row 2 and this one, not the length of a single run. If
            // rows 1, 2 and 3 hold values and the next valued row is 10, blank is 10 − 2 − 2 = 6
            // (rows 4 to 9). A negative maxBlankRows turns the check off.
            const qint64 blank = number - 2 - valuedFromTwo;
            if (limits.maxBlankRows >= 0 && blank > limits.maxBlankRows)
                fail(QStringLiteral("工作表在第 ") + QString::number(number) +
                     QStringLiteral(" 行之前已有 ") + QString::number(blank) +
                     QStringLiteral(" 行是空行，不像是人员名单（文件可能已损坏）。"
                                    "请删除空行后再导入。"));
            ++valuedFromTwo;
        }
        if (onlyKeptStrings)
            onlyStrings.push_back(sheet.rows.size());
        sheet.rows.push_back(std::move(row));
    }
}

} // namespace

// Any column out of range, negative or past the stored cells, yields one shared empty cell, so
// callers may ask for any column.
const SheetCell& SheetRow::cell(int column) const {
    static const SheetCell kEmpty;
    return column >= 0 && static_cast<size_t>(column) < cells.size()
               ? cells[static_cast<size_t>(column)]
               : kEmpty;
}

// Binary search by row number; it relies on rows being in rising order, which readSheetData
// enforces and the row dropping in readFirstWorksheet preserves.
const SheetRow* Worksheet::row(int number) const {
    const auto it = std::lower_bound(rows.begin(), rows.end(), number,
                                     [](const SheetRow& r, int n) { return r.number < n; });
    return it != rows.end() && it->number == number ? &*it : nullptr;
}

// Only upper-case letters followed by decimal digits are accepted. Letters count in bijective base
// 26, so A is 1, Z is 26, AA is 27 and XFD is 16384. The early limit check stops a long run of
// letters before it can overflow. "B12" yields column 1, row 12. On failure the outputs are left
// unchanged.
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
    const char* end = p + std::strlen(p);
    long r = 0;
    const auto [ptr, ec] = std::from_chars(p, end, r);
    if (ec != std::errc() || ptr != end || ptr == p || r < 1 || r > kMaxRow)
        return false;
    column = c - 1;
    row = static_cast<int>(r);
    return true;
}

QByteArray readPackagePart(const QString& path, const QString& part, qint64 maxBytes,
                           bool optional) {
    // Opens the archive afresh for each call and closes it on return.
    return Package(path).read(part, maxBytes, optional);
}

Worksheet readFirstWorksheet(const QString& path, const ReadLimits& limits,
                             const ReadControl& control) {
    const Package pkg(path);

    // The workbook part, through the package's own relationships.
    QString workbookPart;
    readRelationships(
        pkg, QStringLiteral("_rels/.rels"), {}, limits, control, [&](const Relationship& rel) {
            // The first officeDocument relationship wins; without one, the usual workbook location
            // is assumed.
            if (workbookPart.isEmpty() && rel.type.endsWith(QStringLiteral("/officeDocument")))
                workbookPart = rel.target;
        });
    if (workbookPart.isEmpty())
        workbookPart = QStringLiteral("xl/workbook.xml");

    Worksheet sheet;
    QString sheetId;
    bool sawSheet = false;
    {
        // The braces end this reader, and its open part, once the first sheet has been found.
        PartReader in(pkg, workbookPart, limits, control);
        if (!in.exists() || !in.nextStart())
            fail(QStringLiteral("文件不是EXCEL工作簿（xlsx）：缺少工作簿内容。"));
        if (!in.isStart(u"workbook"))
            fail(QStringLiteral("文件不是EXCEL工作簿（xlsx）：工作簿内容无法识别。"));
        // The workbook's properties come before its sheets: the first sheet ends the read.
        while (!sawSheet && in.nextStart()) {
            if (in.isStart(u"workbookPr")) {
                const QStringView v = in.attribute(u"date1904");
                // Only "1", or "true" in any case, sets the 1904 date system; an absent attribute
                // leaves it false.
                sheet.date1904 = v == QStringLiteral("1") ||
                                 v.compare(QStringLiteral("true"), Qt::CaseInsensitive) == 0;
            } else if (in.isStart(u"sheet")) {
                sheet.name = in.attribute(u"name").toString();
                // Found by local name, so this reads the relationship id written as r:id.
                sheetId = in.attribute(u"id").toString();
                sawSheet = true;
            }
        }
    }
    if (!sawSheet)
        fail(QStringLiteral("工作簿中没有工作表。"));

    const QString wbFolder = folderOf(workbookPart);
    Relationship sheetRel;
    QString stringsPart;
    readRelationships(
        pkg, relsOf(workbookPart), wbFolder, limits, control, [&](const Relationship& rel) {
            // The sheet is found through the relationship whose Id matches its id; the first match
            // and the first shared strings part are kept.
            if (rel.id == sheetId && sheetRel.id.isEmpty())
                sheetRel = rel;
            if (stringsPart.isEmpty() && rel.type.endsWith(QStringLiteral("/sharedStrings")))
                stringsPart = rel.target;
        });
    if (sheetRel.id.isEmpty())
        fail(QStringLiteral("工作簿已损坏：找不到第一个工作表“") + sheet.name +
             QStringLiteral("”的内容。"));
    const QString notPlain = QStringLiteral("第一个工作表“") + sheet.name +
                             QStringLiteral("”不是普通工作表（是图表页或对话框页），无法导入。"
                                            "请把名单放在第一个工作表中。");
    if (!sheetRel.type.endsWith(QStringLiteral("/worksheet")))
        fail(notPlain);
    // Checked before opening, because PartReader on an absent part would give only a parse
    // failure.
    if (!pkg.has(sheetRel.target))
        fail(QStringLiteral("工作簿已损坏：第一个工作表“") + sheet.name +
             QStringLiteral("”的内容") + partName(sheetRel.target) +
             QStringLiteral("不在文件中。"));
    if (stringsPart.isEmpty() && pkg.has(wbFolder + QStringLiteral("/sharedStrings.xml")))
        stringsPart = wbFolder + QStringLiteral("/sharedStrings.xml");

    std::vector<PendingString> pending;
    std::vector<size_t> onlyStrings;
    {
        PartReader in(pkg, sheetRel.target, limits, control);
        // The first start is the root; the loop then reads the root's children, and skipElement
        // consumes each one whole until sheetData is reached.
        if (!in.nextStart())
            fail(QStringLiteral("工作簿已损坏：") + partName(sheetRel.target) +
                 QStringLiteral("是空的。"));
        if (!in.isStart(u"worksheet"))
            fail(notPlain);
        // Nothing after the data matters to the import, so the read ends there.
        while (in.nextStart()) {
            if (in.isStart(u"sheetData")) {
                readSheetData(in, sheet, pending, onlyStrings, limits, control);
                break;
            }
            in.skipElement();
        }
    }
    // Runs after the sheet's reader has closed, so only one part is inflating at any time.
    resolveStrings(pkg, stringsPart, sheet, pending, limits, control);
    // Rows whose only values were shared strings that turned out empty hold none after all.
    if (!onlyStrings.empty()) {
        std::vector<bool> drop(sheet.rows.size(), false);
        bool any = false;
        for (const size_t r : onlyStrings) {
            const auto& cells = sheet.rows[r].cells;
            drop[r] = std::all_of(cells.begin(), cells.end(),
                                  [](const SheetCell& c) { return c.empty(); });
            any = any || drop[r];
        }
        if (any) {
            std::vector<SheetRow> keptRows;
            keptRows.reserve(sheet.rows.size());
            for (size_t r = 0; r < sheet.rows.size(); ++r)
                if (!drop[r])
                    keptRows.push_back(std::move(sheet.rows[r]));
            sheet.rows = std::move(keptRows);
        }
    }
    // A final progress report with the sheet's last row.
    if (control.progress)
        control.progress(sheet.lastRow());
    return sheet;
}

} // namespace qv
