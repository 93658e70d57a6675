/*
 * Unit tests for the exchange layer below ExchangeOperations. They cover the conversions of cell
 * text, day numbers, scores and stamps, and the workbook reader, fed packages from package_builder
 * that include damaged and hostile ones, which must be refused with a reason or read within memory
 * bounds. They also cover the template and result writers, whose output is checked both by reading
 * it back through readFirstWorksheet and by inspecting its raw styles with WorkbookInspector. The
 * Reading and Writing fixtures give each test its own temporary folder.
 */
#include "exchange/cell_text.h"
#include "exchange/result_export.h"
#include "exchange/xlsx_reader.h"
#include "exchange/xlsx_writer.h"
#include "support/memory_measure.h"
#include "workbook_inspector.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>

namespace qv::test {
namespace {

// Builds a local date-time from parts. The time parts default to 0, so at(y, m, d) is midnight of
// that day.
QDateTime at(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s));
}

TEST(CellText, TypedDateTimes) {
    const struct {
        const char* text;
        QDateTime expected; // invalid: refused
    } cases[] = {
        {"2024-06-05 08:30:00", at(2024, 6, 5, 8, 30)},
        {"2024/6/5 8:30", at(2024, 6, 5, 8, 30)},
        {"2024-06-05", at(2024, 6, 5)},
        {"2024.06.05 23:59:59", at(2024, 6, 5, 23, 59, 59)},
        {"2024-06-05T08:30:15.750", at(2024, 6, 5, 8, 30, 15)}, // the fraction is cut
        {"  2024-06-05 08:30  ", at(2024, 6, 5, 8, 30)},
        {"2024年6月5日 8:30", at(2024, 6, 5, 8, 30)},
        {"2024年6月5日", at(2024, 6, 5)},
        {"2024-02-30", {}},
        {"2024-06-05 24:00", {}},
        {"2024-06/05", {}}, // mixed separators
        {"06/05/2024", {}},
        {"45448.5", {}}, // a day number typed as text is text
        {"明天", {}},
        {"", {}},
    };
    // Parsing must succeed exactly for the valid expectations. Impossible days or hours, mixed
    // separators, month-first order, a day number written as text, words and the empty string all
    // give no value.
    for (const auto& c : cases) {
        const auto got = parseTypedDateTime(QString::fromUtf8(c.text));
        EXPECT_EQ(got.has_value(), c.expected.isValid()) << c.text;
        if (got && c.expected.isValid()) {
            EXPECT_EQ(*got, c.expected) << c.text;
        }
    }
}

TEST(CellText, DayNumbers) {
    const struct {
        double days;
        bool date1904;
        QDateTime expected;
    } cases[] = {
        {45448.0, false, at(2024, 6, 5)},
        {45448.354166666664, false, at(2024, 6, 5, 8, 30)},  // as LibreOffice stores 08:30
        {45448.3541666667, false, at(2024, 6, 5, 8, 30)},    // rounded the other way
        {45448.99999999, false, at(2024, 6, 5, 23, 59, 59)}, // cut to the second, not rounded
        {61.0, false, at(1900, 3, 1)},
        {59.0, false, at(1900, 2, 28)},  // before the 1900 system's missing leap day
        {60.0, false, {}},               // 29 February 1900 never was
        {43986.0, true, at(2024, 6, 5)}, // 1462 days less than in the 1900 system
        {2958466.0, false, {}},          // after 9999
    };
    // The first two cases rule out plain truncation: 0.354166666664 × 86400 is about 30599.9999998
    // seconds, just under 08:30, yet must give 08:30. 0.99999999 × 86400 is 86399.9991 seconds and
    // must stay at 23:59:59.
    for (const auto& c : cases)
        EXPECT_EQ(fromDayNumber(c.days, c.date1904), c.expected) << c.days;
}

TEST(CellText, ExportTexts) {
    const struct {
        std::optional<float> score;
        const char* text;
    } scores[] = {{0.8765f, "88%"}, {0.825f, "82%"}, {0.835f, "84%"},
                  {1.0f, "100%"},   {0.0f, "0%"},    {std::nullopt, ""}};
    // Of the two halves, 0.825 gives 82% and 0.835 gives 84%, the even percentage each time. A
    // missing score gives an empty text.
    for (const auto& c : scores)
        EXPECT_EQ(scorePercentText(c.score), QString::fromUtf8(c.text)) << c.text;
    const struct {
        Stamp stamp;
        const char* text;
    } times[] = {
        {toStamp(at(2024, 6, 5, 8, 3, 9)), "2024-06-05 08:03:09"},
        {toStamp(QDateTime(QDate(1999, 12, 31), QTime(23, 59, 59, 999))), "1999-12-31 23:59:59"},
        {toStamp(at(987, 1, 2, 3, 4, 5)), "0987-01-02 03:04:05"},
        {20240230'080000'000, ""}, // no such day: a damaged value, not a made-up date
        {20240605'246000'000, ""},
        {0, ""},
    };
    // Stamps that name no real day or time give an empty text rather than a normalised one. The
    // 999 milliseconds are cut, so the last second stays in its year, and years below 1000 keep
    // four digits.
    for (const auto& c : times)
        EXPECT_EQ(exportDateTime(c.stamp), QString::fromUtf8(c.text)) << c.stamp;
    EXPECT_EQ(generalNumberText(13800138000.0), QStringLiteral("13800138000"));
    EXPECT_EQ(generalNumberText(1.5), QStringLiteral("1.5"));
    // An 18-digit number turns into exponent form with 15 significant digits, so an ID must arrive
    // as text to keep all its digits.
    EXPECT_EQ(generalNumberText(110101199001011000.0), QStringLiteral("1.10101199001011E+17"));
    // trimCell trims only the ends; the inner space stays.
    EXPECT_EQ(trimCell(QStringLiteral("\t 张 三\r\n ")), QStringLiteral("张 三"));
    EXPECT_EQ(textWidthUnits(QStringLiteral("张三ab")), 6);
}

// ---------------------------------------------------------------------------------- reading

class Reading : public ::testing::Test {
protected:
    // Removed with the fixture, so each test starts with an empty folder.
    QTemporaryDir dir;
    QString file(const char* name = "roster.xlsx") const {
        return dir.filePath(QString::fromUtf8(name));
    }
};

TEST_F(Reading, FirstSheetInWorkbookOrderWithEveryCellKind) {
    WorkbookSpec spec;
    // Shared string 0 is the header, 1 is rich text in two runs plus a phonetic run, and 2 holds
    // an escaped carriage return.
    spec.sharedStrings =
        "<si><t>姓名</t></si>"
        "<si><r><t>张</t></r><r><rPr><b/></rPr><t xml:space=\"preserve\"> 三</t></r>"
        "<rPh><t>ZHANG</t></rPh></si>"
        "<si><t>line_x000D_break</t></si>";
    spec.sheets.push_back(
        {QStringLiteral("名单"),
         // Row 2 has no r attribute and cells without r; row 4 is a formatted empty row.
         "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c></row>"
         "<row><c t=\"s\"><v>1</v></c><c t=\"inlineStr\"><is><t>11010519491231002x</t></is></c>"
         "<c><v>13800138000</v></c><c><v>45448.354166666664</v></c><c t=\"b\"><v>1</v></c>"
         "<c t=\"s\"><v>2</v></c></row>"
         "<row r=\"4\"><c r=\"A4\" s=\"3\"/><c r=\"B4\" t=\"inlineStr\"><is><t></t></is></c></row>"
         "<row r=\"5\"><c r=\"C5\" t=\"e\"><v>#N/A</v></c><c r=\"XFD5\"><v>7</v></c></row>"});
    // A second sheet named Sheet1 is ignored: the reader takes the first sheet in workbook order,
    // not a sheet chosen by name.
    spec.sheets.push_back(
        {QStringLiteral("Sheet1"), "<row r=\"1\"><c r=\"A1\"><v>1</v></c></row>"});
    ASSERT_TRUE(writeWorkbook(file(), spec));

    ReadLimits limits;
    // Six kept columns, the roster's A to F.
    limits.keptColumns = 6;
    const Worksheet sheet = readFirstWorksheet(file(), limits);
    EXPECT_EQ(sheet.name, QStringLiteral("名单"));
    EXPECT_FALSE(sheet.date1904);
    ASSERT_EQ(sheet.rows.size(), 3u); // 1, 2, 5: row 4 holds no value
    EXPECT_EQ(sheet.lastRow(), 5);
    EXPECT_EQ(sheet.row(1)->cell(0).text, QStringLiteral("姓名"));
    // Row 2 had no r attribute and gets the number after row 1. Its cells without r take columns A
    // to F in order.
    const SheetRow& r2 = *sheet.row(2);
    EXPECT_EQ(r2.cell(0).text, QStringLiteral("张 三")); // runs joined, phonetic run left out
    EXPECT_EQ(r2.cell(1).text, QStringLiteral("11010519491231002x"));
    EXPECT_EQ(r2.cell(2).kind, SheetCell::Kind::Number);
    EXPECT_EQ(r2.cell(2).text, QStringLiteral("13800138000"));
    EXPECT_DOUBLE_EQ(r2.cell(3).number, 45448.354166666664);
    // A boolean 1 reads as TRUE, and the error cell in row 5 reads as its error text.
    EXPECT_EQ(r2.cell(4).text, QStringLiteral("TRUE"));
    EXPECT_EQ(r2.cell(5).text, QStringLiteral("line\rbreak"));
    EXPECT_EQ(sheet.row(4), nullptr);
    EXPECT_EQ(sheet.row(5)->cell(2).text, QStringLiteral("#N/A"));
    EXPECT_TRUE(sheet.row(5)->cell(0).empty());
    EXPECT_LE(sheet.row(5)->cells.size(), 6u); // far columns count for the row, are not kept
}

// The workbook's date1904 flag is passed through, for use with fromDayNumber.
TEST_F(Reading, Date1904) {
    WorkbookSpec spec;
    spec.date1904 = true;
    spec.sheets.push_back({QStringLiteral("S"), "<row r=\"1\"><c r=\"A1\"><v>1</v></c></row>"});
    ASSERT_TRUE(writeWorkbook(file(), spec));
    EXPECT_TRUE(readFirstWorksheet(file()).date1904);
}

TEST_F(Reading, BadAndHostileFilesGiveReasons) {
    // 3 << 20 is 3,145,728 bytes, three times the 1 MB maxEntryBytes set below.
    const QByteArray bomb(3 << 20, '\0'); // inflates to 3 MB from a few kB
    auto sheetWith = [](const QByteArray& data) {
        WorkbookSpec s;
        s.sheets.push_back({QStringLiteral("S"), data});
        return workbookParts(s);
    };
    auto bombParts = sheetWith("");
    bombParts[QStringLiteral("xl/worksheets/sheet1.xml")] =
        "<?xml version=\"1.0\"?><worksheet><sheetData/>" + bomb + "</worksheet>";
    auto entities = sheetWith("");
    // Nested entities expand a to 8 and b to 32 characters; the expected reason names the DOCTYPE
    // itself.
    entities[QStringLiteral("xl/worksheets/sheet1.xml")] =
        "<?xml version=\"1.0\"?><!DOCTYPE w [<!ENTITY a \"aaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;\">]>"
        "<worksheet><sheetData><row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>&b;</t></is></c>"
        "</row></sheetData></worksheet>";
    auto noWorkbook = sheetWith("");
    noWorkbook.erase(QStringLiteral("xl/workbook.xml"));
    // The row is never closed, so the sheet part is not well-formed XML.
    auto damaged = sheetWith("<row r=\"1\"><c r=\"A1\"><v>1</v></c>");
    const struct {
        const char* name;
        std::map<QString, QByteArray> parts; // empty: the file holds `plain`
        QByteArray plain;
        const char* reason;
    } cases[] = {
        {"text", {}, "姓名,身份证\n张三,110105194912310021\n", "不是有效的压缩包"},
        {"empty", {}, "", "不是有效的压缩包"},
        {"no workbook", noWorkbook, {}, "缺少工作簿内容"},
        {"damaged sheet", damaged, {}, "无法解析"},
        {"entities", entities, {}, "DOCTYPE"},
        {"bomb", bombParts, {}, "超过 1 MB"},
        {"row zero", sheetWith("<row r=\"0\"><c><v>1</v></c></row>"), {}, "行号“0”无效"},
        {"row too far", sheetWith("<row r=\"1048577\"><c><v>1</v></c></row>"), {}, "1048577"},
        {"rows backwards",
         sheetWith("<row r=\"3\"><c><v>1</v></c></row><row r=\"2\"><c><v>1</v></c></row>"),
         {},
         "顺序错乱"},
        {"bad cell", sheetWith("<row r=\"1\"><c r=\"1A\"><v>1</v></c></row>"), {}, "1A"},
        {"bad number", sheetWith("<row r=\"1\"><c r=\"A1\"><v>1,5</v></c></row>"), {}, "1,5"},
        {"missing string",
         sheetWith("<row r=\"1\"><c r=\"A1\" t=\"s\"><v>4</v></c></row>"),
         {},
         "共享字符串"},
        {"sheet part missing",
         [&] {
             // Workbook and relationships still point at the sheet part, which is gone.
             auto p = sheetWith("");
             p.erase(QStringLiteral("xl/worksheets/sheet1.xml"));
             return p;
         }(),
         {},
         "“xl/worksheets/sheet1.xml”不在文件中"},
        {"chart first",
         [&] {
             auto p = sheetWith("");
             // Retyping the first relationship as a chartsheet makes the first sheet a chart page.
             QByteArray& rels = p[QStringLiteral("xl/_rels/workbook.xml.rels")];
             rels.replace("/worksheet\"", "/chartsheet\"");
             p[QStringLiteral("xl/worksheets/sheet1.xml")] = "<chartsheet/>";
             return p;
         }(),
         {},
         "是图表页"},
        {"cells backwards",
         sheetWith("<row r=\"1\"><c r=\"B1\"><v>1</v></c><c r=\"A1\"><v>2</v></c></row>"),
         {},
         "单元格顺序错乱"},
    };
    ReadLimits limits;
    limits.maxEntryBytes = 1 << 20;
    // Each case gets its own file named after it. When parts is empty the raw bytes of plain are
    // written instead, so an empty file is tried too.
    for (const auto& c : cases) {
        const QString path = file(c.name);
        if (c.parts.empty()) {
            QFile f(path);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(c.plain);
        } else {
            ASSERT_TRUE(writeZip(path, c.parts)) << c.name;
        }
        // Every case must throw ExchangeError with the expected reason in its text; returning
        // normally is a failure.
        try {
            readFirstWorksheet(path, limits);
            ADD_FAILURE() << c.name << ": read without complaint";
        } catch (const ExchangeError& e) {
            EXPECT_TRUE(e.text().contains(QString::fromUtf8(c.reason)))
                << c.name << ": " << e.text().toStdString();
        }
    }
    // A path with no file at all is refused too.
    EXPECT_THROW(readFirstWorksheet(file("missing.xlsx")), ExchangeError);
}

// Resident memory in MB: the peak since the last reset, or the current size; -1 when /proc
// does not tell.
double residentMB(const char* field) {
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    // A line looks like "VmRSS:   20480 kB": the field name is cut off, the first number is taken
    // and divided by 1024, giving 20 MB.
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(int(std::strlen(field))).trimmed().split(' ').first().toDouble() /
                   1024.0;
    return -1;
}
bool resetPeak() {
    // Writing "5" to clear_refs resets the process's peak resident size, so VmHWM afterwards
    // covers only what follows. Returns true only when the one byte was written.
    QFile f(QStringLiteral("/proc/self/clear_refs"));
    return f.open(QIODevice::WriteOnly) && f.write("5") == 1;
}

// Small files that inflate to tens of megabytes of markup holding almost nothing: each is
// refused, or read, without the memory growing with the markup.
TEST_F(Reading, HostileWorkbooksStayWithinMemoryBounds) {
    // 16 << 20 bytes, 16 MiB of markup per case.
    constexpr int kMarkupBytes = 16 << 20;
    // Appends whole units until the size reaches bytes, so the result may overshoot by less than
    // one unit. The reservation covers that overshoot.
    auto repeated = [](const QByteArray& unit, int bytes) {
        QByteArray out;
        out.reserve(bytes + unit.size());
        while (out.size() < bytes)
            out += unit;
        return out;
    };
    const QByteArray header = "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c></row>";
    const struct {
        const char* name;
        std::function<std::map<QString, QByteArray>()> parts;
        int maxBlankRows;
        const char* refusal; // nullptr: read, row 1 holding "姓名"
    } cases[] = {
        {"empty cells",
         [&] {
             WorkbookSpec s;
             // Each row holds 65,536 empty cells, four times the 16,384 columns of a sheet, and no
             // row carries an r.
             s.sheets.push_back(
                 {QStringLiteral("S"),
                  repeated("<row>" + repeated("<c/>", 16384 * 4) + "</row>", kMarkupBytes)});
             return workbookParts(s);
         },
         -1, "过多不含数据的标记"},
        {"foreign elements",
         [&] {
             WorkbookSpec s;
             s.sheets.push_back({QStringLiteral("S"), repeated("<x/>", kMarkupBytes)});
             return workbookParts(s);
         },
         -1, "过多不含数据的标记"},
        {"empty shared strings",
         [&] {
             WorkbookSpec s;
             s.sharedStrings = "<si><t>姓名</t></si>" + repeated("<si/>", kMarkupBytes);
             s.sheets.push_back({QStringLiteral("S"), header});
             return workbookParts(s);
         },
         -1, nullptr},
        {"many relationships",
         [&] {
             WorkbookSpec s;
             s.sharedStrings = "<si><t>姓名</t></si>";
             s.sheets.push_back({QStringLiteral("S"), header});
             auto p = workbookParts(s);
             QByteArray& rels = p[QStringLiteral("xl/_rels/workbook.xml.rels")];
             const QByteArray junk = repeated(
                 "<Relationship Id=\"x\" Type=\"http://example.com/other\" Target=\"a.xml\"/>",
                 kMarkupBytes / 2);
             // The junk goes before the first real relationship, so 8 MiB of foreign relationships
             // come before the sheet's own.
             rels.insert(rels.indexOf("<Relationship "), junk);
             return p;
         },
         -1, nullptr},
        {"blank rows before a value",
         [&] {
             WorkbookSpec s;
             QByteArray rows = header;
             // Rows 2 to 1048575 are present but empty, with only a height. The value sits in the
             // sheet's last row, and a maxBlankRows of 1000 refuses it.
             for (int r = 2; r < 1048576; ++r)
                 rows += "<row r=\"" + QByteArray::number(r) + "\" ht=\"15\"/>";
             rows += "<row r=\"1048576\"><c><v>1</v></c></row>";
             s.sharedStrings = "<si><t>姓名</t></si>";
             s.sheets.push_back({QStringLiteral("S"), rows});
             return workbookParts(s);
         },
         1000, "空行"},
    };
    for (const auto& c : cases) {
        const QString path = file(c.name);
        // c.parts() builds the markup as a temporary that is freed at the end of this statement,
        // before the peak is reset, so the measurement covers the reading alone.
        ASSERT_TRUE(writeZip(path, c.parts())) << c.name;
        ReadLimits limits;
        limits.maxBlankRows = c.maxBlankRows;
        const bool measured = resetPeak();
        const double before = residentMB("VmRSS:");
        try {
            const Worksheet sheet = readFirstWorksheet(path, limits);
            // A case that is read must come back with row 1 intact.
            EXPECT_EQ(c.refusal, nullptr) << c.name << ": read without complaint";
            ASSERT_NE(sheet.row(1), nullptr) << c.name;
            EXPECT_EQ(sheet.row(1)->cell(0).text, QStringLiteral("姓名")) << c.name;
        } catch (const ExchangeError& e) {
            ASSERT_NE(c.refusal, nullptr) << c.name << ": " << e.text().toStdString();
            EXPECT_TRUE(e.text().contains(QString::fromUtf8(c.refusal)))
                << c.name << ": " << e.text().toStdString();
        }
        // Checked only where measuring works: the peak since the reset may exceed the resident
        // size before reading by less than 40 MB.
        if (test::kMemoryMeasurable && measured && before > 0) {
            EXPECT_LT(residentMB("VmHWM:") - before, 40.0) << c.name;
        }
    }
}

// ---------------------------------------------------------------------------------- writing

class Writing : public Reading {};

TEST_F(Writing, TemplateLayoutAndRoundTrip) {
    const QString path = file("template.xlsx");
    writeRosterTemplate(path);
    // The inspector reads styles and widths, and readFirstWorksheet below reads the values, so the
    // template is checked both ways.
    const WorkbookInspector wb(path);
    ASSERT_TRUE(wb.ok());
    EXPECT_EQ(wb.sheetNames(), std::vector<QString>{QStringLiteral("检验人员")});
    const struct {
        const char* header;
        const char* format;
        int pixels;
    } columns[] = {{"姓名", "@", 100},
                   {"身份证", "@", 200},
                   {"电话", "@", 150},
                   {"核验开启", "yyyy-mm-dd HH:mm:ss;@", 150},
                   {"核验截止", "yyyy-mm-dd HH:mm:ss;@", 150},
                   {"备注", "@", 180}};
    const Worksheet sheet = readFirstWorksheet(path);
    ASSERT_EQ(sheet.lastRow(), 1); // no data rows
    // Columns 1 to 6 each carry their number format, their width and a bold, centred header. A
    // tolerance of 3.5 pixels is half a character.
    for (int c = 0; c < 6; ++c) {
        const auto& want = columns[c];
        EXPECT_EQ(sheet.row(1)->cell(c).text, QString::fromUtf8(want.header));
        const auto* col = wb.column(c + 1);
        ASSERT_NE(col, nullptr) << c;
        EXPECT_EQ(col->style.numFmt, QString::fromUtf8(want.format)) << c;
        // Column widths are stored in characters of 7 pixels.
        EXPECT_NEAR(col->width * 7, want.pixels, 3.5) << c;
        const char ref[] = {char('A' + c), '1', 0};
        const auto& cell = wb.cells().at(QString::fromLatin1(ref));
        EXPECT_EQ(cell.style.font, QStringLiteral("宋体"));
        EXPECT_TRUE(cell.style.bold);
        EXPECT_EQ(cell.style.horizontal, QStringLiteral("center"));
    }
    // No col entry past the sixth column.
    EXPECT_EQ(wb.column(7), nullptr);
    // Nothing but the target is left in the folder.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 1);
}

// Fills the listed fields with fixed values, and a null result leaves signres empty. signstop and
// the review fields are not set here.
ListingRow record(const char* name, const char* result, std::optional<float> score,
                  Stamp signtime) {
    ListingRow r;
    r.name = QString::fromUtf8(name);
    r.gender = QStringLiteral("男");
    r.idsn = QStringLiteral("110105194912310021");
    r.signtime = signtime;
    r.signres = result ? QString::fromUtf8(result) : QString();
    r.mobile = QStringLiteral("13800138000");
    r.address = QStringLiteral("北京市朝阳区建国路一号院十二号楼");
    r.signstart = toStamp(at(2024, 6, 5, 8, 0));
    r.remark = QStringLiteral("");
    r.score = score;
    return r;
}

TEST_F(Writing, ExportCellsColoursBordersAndWidths) {
    std::vector<ListingRow> rows = {
        record("张三", "PASS", 0.8765f, toStamp(at(2024, 6, 5, 8, 30, 1))),
        record("李四", "FAIL", 0.4f, toStamp(at(2024, 6, 5, 9, 0))),
        record("王五", nullptr, std::nullopt, 0),
    };
    // Only the refused row carries a review decision, which goes to the last three columns.
    rows[1].reviewVerdict = QStringLiteral("通过");
    rows[1].reviewOperator = QStringLiteral("赵六");
    rows[1].reviewReason = QStringLiteral("容貌变化");
    const QString path = file("export.xlsx");
    std::atomic_bool abort{false};
    std::vector<int> progress;
    ASSERT_EQ(exportRows(rows, exportHeaders(gridCaptions()), path, abort,
                         [&](int n) { progress.push_back(n); }),
              ExportOutcome::Written);
    // Progress reports the count of written rows after each row, then kFinishing once.
    EXPECT_EQ(progress, (std::vector<int>{1, 2, 3, kFinishing}));

    // Round trip through our own reader.
    const Worksheet sheet = readFirstWorksheet(path);
    EXPECT_EQ(sheet.name, QStringLiteral("身份核验结果"));
    ASSERT_EQ(sheet.lastRow(), 4);
    const QStringList headers = {"姓名",     "性别",     "身份证号", "核验时间",    "核验结果",
                                 "联系电话", "住址",     "核验开启", "核验截止",    "备注",
                                 "相似度",   "人工核验", "核验人",   "人工核验原因"};
    for (int c = 0; c < 14; ++c)
        EXPECT_EQ(sheet.row(1)->cell(c).text, headers[c]);
    // Empty cells: signstop was never set, the remark is empty, and the three review columns are
    // unset. The score 0.8765 shows as 88%.
    const QStringList first = {"张三",
                               "男",
                               "110105194912310021",
                               "2024-06-05 08:30:01",
                               "PASS",
                               "13800138000",
                               "北京市朝阳区建国路一号院十二号楼",
                               "2024-06-05 08:00:00",
                               "",
                               "",
                               "88%",
                               "",
                               "",
                               ""};
    for (int c = 0; c < 14; ++c)
        EXPECT_EQ(sheet.row(2)->cell(c).text, first[c]) << c;
    // The decision beside the refused row, whose own cells stay as they are.
    EXPECT_EQ(sheet.row(3)->cell(4).text, QStringLiteral("FAIL"));
    EXPECT_EQ(sheet.row(3)->cell(11).text, QStringLiteral("通过"));
    EXPECT_EQ(sheet.row(3)->cell(12).text, QStringLiteral("赵六"));
    EXPECT_EQ(sheet.row(3)->cell(13).text, QStringLiteral("容貌变化"));
    EXPECT_EQ(sheet.row(4)->cell(3).text, QString());  // no signtime
    EXPECT_EQ(sheet.row(4)->cell(10).text, QString()); // no score

    const WorkbookInspector wb(path);
    ASSERT_TRUE(wb.ok());
    using Side = WorkbookInspector::Side;
    const Side none, thin{QStringLiteral("thin"), {}},
        frame{QStringLiteral("medium"), QStringLiteral("808080")};
    // Every cell of rows 1 to 4 and columns A to N exists and is centred, empty ones included.
    for (int row = 1; row <= 4; ++row) {
        for (int c = 0; c < 14; ++c) {
            const QString ref = QChar(u'A' + c) + QString::number(row);
            const auto it = wb.cells().find(ref);
            ASSERT_NE(it, wb.cells().end()) << ref.toStdString();
            const auto& cell = it->second;
            const auto& s = cell.style;
            EXPECT_EQ(s.horizontal, QStringLiteral("center")) << ref.toStdString();
            // Text cells only: shared or inline strings, or styled blanks for empty texts.
            EXPECT_TRUE(cell.type == QStringLiteral("s") ||
                        cell.type == QStringLiteral("inlineStr") || cell.type.isEmpty())
                << ref.toStdString();
            if (row == 1) {
                EXPECT_TRUE(s.bold);
                EXPECT_EQ(s.font, QStringLiteral("宋体"));
                EXPECT_EQ(s.top, none);
                EXPECT_EQ(s.bottom, none);
                EXPECT_EQ(s.left, none);
                EXPECT_EQ(s.right, none);
                continue;
            }
            // The header row has no borders. The data rows sit in a frame: medium 808080 edges on
            // the outer sides of the block and thin edges in the automatic colour inside it.
            EXPECT_EQ(s.top, row == 2 ? frame : thin) << ref.toStdString();
            EXPECT_EQ(s.bottom, row == 4 ? frame : thin) << ref.toStdString();
            EXPECT_EQ(s.left, c == 0 ? frame : thin) << ref.toStdString();
            EXPECT_EQ(s.right, c == 13 ? frame : thin) << ref.toStdString();
            // Only column E, the result, has a font colour: 009900 on the PASS row, and DD0000 on
            // row 3 and also on row 4, whose result is empty.
            const QString colour = c != 4     ? QString()
                                   : row == 2 ? QStringLiteral("009900")
                                              : QStringLiteral("DD0000");
            EXPECT_EQ(s.fontRgb, colour) << ref.toStdString();
        }
    }
    // No 15th column in row 2 and no row after the last record.
    EXPECT_EQ(wb.cells().count(QStringLiteral("O2")), 0u);
    EXPECT_EQ(wb.cells().count(QStringLiteral("A5")), 0u);
    // Widths follow the widest text of each column.
    for (int c = 1; c <= 14; ++c)
        ASSERT_NE(wb.column(c), nullptr) << c;
    EXPECT_GE(wb.column(7)->width, textWidthUnits(first[6]));
    // 19 is the length of a "yyyy-mm-dd hh:mm:ss" text such as the signing time.
    EXPECT_GE(wb.column(4)->width, 19);
    EXPECT_LT(wb.column(2)->width, wb.column(3)->width);
    EXPECT_LT(wb.column(3)->width, wb.column(7)->width);
}

// A cell holds at most 32,767 characters: a longer remark is cut there, never half a
// character, and the rest of the export is written.
TEST_F(Writing, OverlongCellsAreCutAtTheCellLimit) {
    // 32766 Han characters, then the emoji as a surrogate pair at units 32767 and 32768, then x.
    // Cutting at 32767 units would split the pair, so only 32766 units are kept.
    const QString straddling = QString(32766, u'备') + QString::fromUtf8("😀") + u'x';
    const struct {
        QString remark;
        qsizetype kept;
    } cases[] = {
        {QString(40000, u'备'), 32767}, {straddling, 32766}, {QString(32767, u'a'), 32767}};
    for (const auto& c : cases) {
        ListingRow r = record("张三", "PASS", 0.9f, 1);
        r.remark = c.remark;
        const QString path = file("long.xlsx");
        std::atomic_bool abort{false};
        ASSERT_EQ(exportRows({r}, exportHeaders(gridCaptions()), path, abort),
                  ExportOutcome::Written);
        const Worksheet sheet = readFirstWorksheet(path);
        EXPECT_EQ(sheet.row(2)->cell(9).text, c.remark.left(c.kept));
        // The score cell after the cut remark is still written.
        EXPECT_EQ(sheet.row(2)->cell(10).text, QStringLiteral("90%"));
    }
}

TEST_F(Writing, HeaderOnlyAndSingleRowFrames) {
    std::atomic_bool abort{false};
    const QString empty = file("empty.xlsx");
    // With no records only the 14 header cells are written.
    ASSERT_EQ(exportRows({}, exportHeaders(gridCaptions()), empty, abort), ExportOutcome::Written);
    EXPECT_EQ(readFirstWorksheet(empty).lastRow(), 1);
    EXPECT_EQ(WorkbookInspector(empty).cells().size(), 14u);

    const QString one = file("one.xlsx");
    ASSERT_EQ(
        exportRows({record("张三", "PASS", 0.9f, 1)}, exportHeaders(gridCaptions()), one, abort),
        ExportOutcome::Written);
    const WorkbookInspector inspector(one);
    // With one record, row 2 is both the first and the last data row, so its top and bottom edges
    // are both medium.
    const auto& b2 = inspector.cells().at(QStringLiteral("B2")).style;
    EXPECT_EQ(b2.top.style, QStringLiteral("medium"));
    EXPECT_EQ(b2.bottom.style, QStringLiteral("medium"));
}

TEST_F(Writing, StoppedOrFailedExportLeavesTargetAsItWas) {
    const QString path = file("kept.xlsx");
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("earlier export");
    }
    std::vector<ListingRow> rows(50, record("张三", "PASS", 0.9f, 1));
    std::atomic_bool abort{false};
    int seen = 0;
    const ExportOutcome outcome =
        exportRows(rows, exportHeaders(gridCaptions()), path, abort, [&](int n) {
            seen = n;
            if (n == 7)
                abort = true; // pressed while row 7 is written: row 7 is completed, then stop
        });
    EXPECT_EQ(outcome, ExportOutcome::Stopped);
    // No progress is reported after the stop.
    EXPECT_EQ(seen, 7);
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), QByteArray("earlier export"));
    // No temporary file is left beside the target.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 1);

    // Cleared so the failures below come from the paths, not from the stop flag.
    abort = false;
    // A target in a missing folder throws instead of returning an outcome.
    EXPECT_THROW(exportRows(rows, exportHeaders(gridCaptions()),
                            dir.filePath(QStringLiteral("no/such/folder/x.xlsx")), abort),
                 ExchangeError);
    // A target that cannot be replaced (here a folder of that name): an error, nothing left over.
    const QString occupied = file("occupied.xlsx");
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("occupied.xlsx")));
    try {
        exportRows(rows, exportHeaders(gridCaptions()), occupied, abort);
        ADD_FAILURE() << "written over a folder";
    } catch (const ExchangeError& e) {
        EXPECT_TRUE(e.text().contains(QStringLiteral("无法替换目标文件")))
            << e.text().toStdString();
    }
    // The folder is not replaced and no temporary file is left, so kept.xlsx is still the only
    // file.
    EXPECT_TRUE(QFileInfo(occupied).isDir());
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 1);
}

} // namespace
} // namespace qv::test
