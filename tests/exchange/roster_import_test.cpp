/*
 * Tests the roster import and the template and export-target dialogs of ExchangeOperations against
 * a real records database. Each test writes a one-sheet workbook whose first row is always
 * kHeader, queues its path as the answer of ScriptedFiles' open dialog, and scripts the prompter's
 * button answers in the order the questions will come. It then checks the prompts shown, the
 * ImportResult, the rows in students and how often the relist callback ran. The prompter and clock
 * come from RecordsFixture, and SetUp must run before any helper touches db() or ops.
 */
#include "exchange/exchange_operations.h"
#include "exchange/roster_import.h"
#include "exchange/xlsx_reader.h"
#include "package_builder.h"
#include "records/records_fixture.h"
#include "scripted_files.h"

namespace qv::test {
namespace {

// Cells are appended in the order given, so callers pass them in ascending column order; the
// reader refuses cells that go backwards within a row.
QByteArray row(int n, const QList<QByteArray>& cells) {
    QByteArray out = "<row r=\"" + QByteArray::number(n) + "\">";
    for (const QByteArray& c : cells)
        out += c;
    return out + "</row>";
}
// Builds the reference from column letter and row number, e.g. 'B' and 7 give "B7", and hands it
// with the text to is. The row number must match the one given to row() for the same cell.
QByteArray text(char column, int n, const QString& value) {
    const QByteArray ref = QByteArray(1, column) + QByteArray::number(n);
    return is(ref.constData(), value);
}
// Same as text, for cells that should arrive as stored numbers rather than text, such as a phone
// number or a day number.
QByteArray number(char column, int n, double value) {
    const QByteArray ref = QByteArray(1, column) + QByteArray::number(n);
    return num(ref.constData(), value);
}
// Header row 1 with the six roster columns A to F. workbook() puts it in front of every sheet, so
// data rows start at 2 and fault messages count from there.
const QByteArray kHeader =
    row(1, {text('A', 1, "姓名"), text('B', 1, "身份证"), text('C', 1, "电话"),
            text('D', 1, "核验开启"), text('E', 1, "核验截止"), text('F', 1, "备注")});
// A row with only the name in A and the ID in B, leaving phone, both times and remark empty.
QByteArray person(int n, const QString& name, const QString& id) {
    return row(n, {text('A', n, name), text('B', n, id)});
}

class RosterImportTest : public RecordsFixture {
protected:
    // ops shares the fixture's prompter, the scripted files and the clock, so every dialog and
    // question the import raises lands in objects the tests can inspect.
    void SetUp() override {
        records = startRecords();
        ops = std::make_unique<ExchangeOperations>(prompter, files, clock);
    }
    Database& db() { return records->connection(); }

    // Writes the header plus sheetData under the sheet name Sheet1. A failed write is reported but
    // does not stop the test, and calls with the same name overwrite the earlier file.
    QString workbook(const QByteArray& sheetData, const char* name = "roster.xlsx") {
        const QString path = dir.filePath(QString::fromUtf8(name));
        WorkbookSpec spec;
        spec.sheets.push_back({QStringLiteral("Sheet1"), kHeader + sheetData});
        EXPECT_TRUE(writeWorkbook(path, spec));
        return path;
    }
    // Queues the path so the open dialog returns it, then runs the import. The callback only
    // counts how often the caller is asked to reload its listing.
    ExchangeOperations::ImportResult import(const QString& path) {
        files.answers.push_back(path);
        return ops->importRoster(db(), [this] { ++relisted; });
    }
    qint64 count() {
        return db().scalar(QStringLiteral("select count(*) from students")).toLongLong();
    }
    QStringList names() {
        // Ordered by ID, so names come back in insertion order and show both where new rows went
        // and whether old rows survived.
        Query q(db(), QStringLiteral("select name from students order by ID"));
        QStringList out;
        while (q.next())
            out << q.text(QStringLiteral("name"));
        return out;
    }
    // Two stored rows make the table non-empty, which makes the import ask whether to clear it
    // before writing.
    void addExisting() {
        for (const char* n : {"旧甲", "旧乙"})
            db().append(QStringLiteral("students"),
                        {{QStringLiteral("name"), QString::fromUtf8(n)},
                         {QStringLiteral("idsn"), QStringLiteral("110105194912310021")},
                         {QStringLiteral("signres"), QStringLiteral("PASS")}});
    }

    std::unique_ptr<RecordsDatabase> records;
    ScriptedFiles files;
    std::unique_ptr<ExchangeOperations> ops;
    // Number of relist callbacks across all imports of one test.
    int relisted = 0;
};

TEST_F(RosterImportTest, StoresCleanedRowsWithTheirWindows) {
    // Row 2 exercises cleaning: the tab and the spaces around and inside the name go, the ID loses
    // its leading space and gets an upper-case X, the phone arrives as a number, the opening is
    // typed text and the closing is day number 45448.75, whose .75 of a day is 18:00. Row 3 has
    // only a slash-typed closing; row 4 has a typed opening with a fraction of a second and a
    // closing of day number 0.
    const QString path =
        workbook(row(2, {text('A', 2, "\t张 三 "), text('B', 2, " 11010519491231002x"),
                         number('C', 2, 13800138000.0), text('D', 2, "2024-06-05 08:30"),
                         number('E', 2, 45448.75), text('F', 2, " 早班 ")}) +
                 row(3, {text('A', 3, "李四"), text('B', 3, "110105194912310021"),
                         text('E', 3, "2024/6/6 18:00")}) +
                 row(4, {text('A', 4, "王五"), text('B', 4, "110105200002290011"),
                         text('D', 4, "2024-06-05T08:30:15.900"), number('E', 4, 0)}));
    EXPECT_EQ(import(path), ExchangeOperations::ImportResult::Imported);
    // ASSERT so that shown[0] below exists. With an empty table the one summary box with the
    // imported count is the only prompt.
    ASSERT_EQ(prompter.texts(), QStringList{QStringLiteral("成功导入数量：3")});
    EXPECT_EQ(prompter.shown[0].caption, QStringLiteral("提示信息"));
    EXPECT_EQ(prompter.shown[0].owner, PromptOwner::MainWindow);
    EXPECT_EQ(relisted, 1);
    EXPECT_EQ(files.titles, QStringList{QStringLiteral("打开EXCEL文件")});
    EXPECT_EQ(files.filters, QStringList{QStringLiteral("Excel (*.xlsx)")});

    Query q(db(), QStringLiteral("select * from students order by ID"));
    const struct {
        const char *name, *idsn, *mobile, *remark;
        QDateTime start, stop;
    } want[] = {
        {"张三", "11010519491231002X", "13800138000", "早班",
         QDateTime(QDate(2024, 6, 5), QTime(8, 30)), QDateTime(QDate(2024, 6, 5), QTime(18, 0))},
        {"李四", "110105194912310021", "", "", {}, QDateTime(QDate(2024, 6, 6), QTime(18, 0))},
        {"王五", "110105200002290011", "", "", QDateTime(QDate(2024, 6, 5), QTime(8, 30, 15)), {}},
    };
    // An invalid QDateTime in want means the column must be NULL. Row 4's .900 seconds are cut
    // rather than rounded up, and its closing of day number 0 stays NULL.
    for (const auto& w : want) {
        ASSERT_TRUE(q.next());
        EXPECT_EQ(q.text(QStringLiteral("name")), QString::fromUtf8(w.name));
        EXPECT_EQ(q.text(QStringLiteral("idsn")), QString::fromUtf8(w.idsn));
        EXPECT_EQ(q.text(QStringLiteral("mobile")), QString::fromUtf8(w.mobile));
        // An empty phone is stored as an empty string, not as NULL.
        EXPECT_FALSE(q.isNull(QStringLiteral("mobile")));
        EXPECT_EQ(q.text(QStringLiteral("remark")), QString::fromUtf8(w.remark));
        EXPECT_EQ(q.isNull(QStringLiteral("signstart")), !w.start.isValid()) << w.name;
        EXPECT_EQ(q.isNull(QStringLiteral("signstop")), !w.stop.isValid()) << w.name;
        if (w.start.isValid()) {
            EXPECT_EQ(q.dateTime(QStringLiteral("signstart")), w.start) << w.name;
        }
        if (w.stop.isValid()) {
            EXPECT_EQ(q.dateTime(QStringLiteral("signstop")), w.stop) << w.name;
        }
        // Columns the roster does not provide stay NULL, signres included.
        for (const char* col : {"signres", "signtime", "score", "gender", "photo"})
            EXPECT_TRUE(q.isNull(QString::fromUtf8(col))) << col;
    }
}

TEST_F(RosterImportTest, EveryFaultyRowIsReportedInOrderAndNothingIsWritten) {
    // Row 3 is absent from the sheet yet is still checked, as a row with an empty name. Row 4
    // lacks its ID, row 5's opening is not a date, row 6's closing is day number 60, for which the
    // 1900 system has no real day, and row 7 lacks its name. Rows 2 and 8 are valid but are not
    // stored either.
    const QString path = workbook(
        person(2, "甲", "110105194912310021") +
        // row 3 is missing altogether
        row(4, {text('A', 4, "乙"), text('C', 4, "13800138000")}) +
        row(5, {text('A', 5, "丙"), text('B', 5, "110105194912310021"), text('D', 5, "昨天")}) +
        row(6, {text('A', 6, "丁"), text('B', 6, "110105194912310021"), number('E', 6, 60)}) +
        row(7, {text('B', 7, "110105194912310021")}) + person(8, "戊", "110105194912310021"));
    // One fault refuses the whole roster, and every faulty row still gets its own box, in row
    // order.
    EXPECT_EQ(import(path), ExchangeOperations::ImportResult::Refused);
    EXPECT_EQ(prompter.texts(), (QStringList{QStringLiteral("行号：3  姓名不能为空：行号 3"),
                                             QStringLiteral("行号：4  身份证号不能为空：行号 4"),
                                             QStringLiteral("行号：5  核验开启时间有误！"),
                                             QStringLiteral("行号：6  核验截止时间有误！"),
                                             QStringLiteral("行号：7  姓名不能为空：行号 7")}));
    for (const auto& box : prompter.shown) {
        EXPECT_EQ(box.caption, QStringLiteral("导入EXCEL表格数据 出错信息"));
        EXPECT_EQ(box.icon, PromptIcon::Warning);
        EXPECT_EQ(box.owner, PromptOwner::MainWindow);
    }
    EXPECT_EQ(count(), 0);
    EXPECT_EQ(relisted, 0);
}

TEST_F(RosterImportTest, IdOutsideThePatternIsConfirmedRowByRow) {
    // Row 3's 17-digit ID falls outside the expected pattern and is asked about. So is row 4's
    // "12345", and row 4 also has an opening that is not a time.
    const QByteArray rows =
        person(2, "甲", "110105194912310021") + person(3, "乙", "11010519491231002") + // 17 digits
        row(4, {text('A', 4, "丙"), text('B', 4, "12345"), text('D', 4, "不是时间")});
    const QString path = workbook(rows);

    // No: the import ends at once, nothing written, nothing more said.
    prompter.answerNext(PromptButton::No);
    EXPECT_EQ(import(path), ExchangeOperations::ImportResult::Refused);
    // Exactly one question: after No, neither row 4's question nor its time fault is shown.
    ASSERT_EQ(prompter.shown.size(), 1);
    EXPECT_EQ(prompter.shown[0].text,
              QStringLiteral(" 请核对数据表第 3 行身份证件号码 11010519491231002 正确吗？ "));
    EXPECT_EQ(prompter.shown[0].buttons, PromptButton::Yes | PromptButton::No);
    EXPECT_EQ(prompter.shown[0].caption, QStringLiteral("提示信息"));
    EXPECT_EQ(count(), 0);

    // Yes: the check goes on; the later time fault of row 4 is still reported after its own
    // question, and nothing is written.
    prompter.clear();
    // Two Yes answers, one for row 3's ID and one for row 4's, both given before row 4's time
    // fault is reported.
    prompter.answerNext(PromptButton::Yes);
    prompter.answerNext(PromptButton::Yes);
    EXPECT_EQ(import(path), ExchangeOperations::ImportResult::Refused);
    EXPECT_EQ(prompter.texts().last(), QStringLiteral("行号：4  核验开启时间有误！"));
    EXPECT_EQ(count(), 0);

    // fine.xlsx holds only the two people, and the table is still empty, so no clearing question
    // comes first and one Yes is enough.
    prompter.clear();
    prompter.answerNext(PromptButton::Yes);
    EXPECT_EQ(import(workbook(person(2, "甲", "110105194912310021") +
                                  person(3, "乙", "11010519491231002"),
                              "fine.xlsx")),
              ExchangeOperations::ImportResult::Imported);
    EXPECT_EQ(names(), (QStringList{"甲", "乙"}));
    // The confirmed ID is stored exactly as typed.
    EXPECT_EQ(db().scalar(QStringLiteral("select idsn from students where name='乙'")).toString(),
              QStringLiteral("11010519491231002"));
}

TEST_F(RosterImportTest, ClearingQuestionOnAFilledTable) {
    // A filled table makes the clearing question the first box of every import below.
    addExisting();
    // Header row only. It is used at the end, after the Yes case has replaced the table.
    const QString headerOnly = workbook({}, "header.xlsx");
    const QString two = workbook(
        person(2, "甲", "110105194912310021") + person(3, "乙", "110105194912310021"), "two.xlsx");
    // The cases run in order on the same table: Cancel leaves the old rows, No appends the two new
    // people after them, and Yes replaces everything with them.
    const struct {
        PromptButton answer;
        QString file;
        ExchangeOperations::ImportResult result;
        QStringList names;
        QString summary;
    } cases[] = {
        {PromptButton::Cancel,
         two,
         ExchangeOperations::ImportResult::Cancelled,
         {"旧甲", "旧乙"},
         {}},
        {PromptButton::No,
         two,
         ExchangeOperations::ImportResult::Imported,
         {"旧甲", "旧乙", "甲", "乙"},
         QStringLiteral("成功导入数量：2")},
        {PromptButton::Yes,
         two,
         ExchangeOperations::ImportResult::Imported,
         {"甲", "乙"},
         QStringLiteral("成功导入数量：2")},
    };
    for (const auto& c : cases) {
        prompter.clear();
        prompter.answerNext(c.answer);
        EXPECT_EQ(import(c.file), c.result);
        ASSERT_GE(prompter.shown.size(), 1);
        EXPECT_EQ(prompter.shown[0].text, QStringLiteral("导入新数据时清空原数据库吗?"));
        EXPECT_EQ(prompter.shown[0].buttons,
                  PromptButton::Yes | PromptButton::No | PromptButton::Cancel);
        // A summary box follows the question only when rows were written.
        EXPECT_EQ(prompter.shown.size(), c.summary.isEmpty() ? 1 : 2);
        if (!c.summary.isEmpty()) {
            EXPECT_EQ(prompter.shown[1].text, c.summary);
        }
        EXPECT_EQ(names(), c.names);
    }
    // Only the No and Yes cases reached the relist callback.
    EXPECT_EQ(relisted, 2);
    // A roster without rows imports nothing and offers no clearing of the table.
    prompter.clear();
    prompter.answerNext(PromptButton::Yes);
    EXPECT_EQ(import(headerOnly), ExchangeOperations::ImportResult::Refused);
    ASSERT_EQ(prompter.shown.size(), 1);
    EXPECT_TRUE(prompter.shown[0].text.contains(QStringLiteral("没有人员数据")))
        << prompter.shown[0].text.toStdString();
    EXPECT_EQ(names(), (QStringList{"甲", "乙"}));
    EXPECT_EQ(relisted, 2);
}

// A text wider than its column is a row fault with its row number: stored whole it would
// later break the export. The widths count characters, one for a character beyond the basic
// plane, and a too long ID number is refused without the pattern question.
TEST_F(RosterImportTest, TextsWiderThanTheirColumnsAreRowFaults) {
    const QString id = QStringLiteral("110105194912310021");
    const QString emoji = QString::fromUtf8("😀");
    // Each limit is tested at its edge: 11 name, 20 phone and 50 remark characters pass.
    // QString(10, u'张') plus the emoji is 12 UTF-16 units but 11 characters, so it passes exactly
    // at the name limit. The ID case is 18 plus 4 digits, 22 characters against the limit of 21.
    const struct {
        QByteArray row;
        const char* fault; // nullptr: imported
    } cases[] = {
        {row(2, {text('A', 2, QString(11, u'张')), text('B', 2, id),
                 text('C', 2, QString(20, u'1')), text('F', 2, QString(50, u'备'))}),
         nullptr},
        {row(2, {text('A', 2, QString(10, u'张') + emoji), text('B', 2, id),
                 text('F', 2, QString(49, u'备') + emoji)}),
         nullptr},
        {row(2, {text('A', 2, QString(12, u'张')), text('B', 2, id)}),
         "行号：2  姓名超过 11 个字符：行号 2"},
        {row(2, {text('A', 2, "甲"), text('B', 2, id + "0001")}),
         "行号：2  身份证号超过 21 个字符：行号 2"},
        {row(2, {text('A', 2, "甲"), text('B', 2, id), text('C', 2, QString(21, u'1'))}),
         "行号：2  电话超过 20 个字符：行号 2"},
        {row(2, {text('A', 2, "甲"), text('B', 2, id), text('F', 2, QString(40000, u'备'))}),
         "行号：2  备注超过 50 个字符：行号 2"},
    };
    for (const auto& c : cases) {
        // Each case starts from an empty table, so no clearing question comes before the check.
        // The prompter is cleared so texts() holds only this case's boxes.
        db().executeNative(QStringLiteral("delete from students"));
        prompter.clear();
        const auto result = import(workbook(c.row));
        if (!c.fault) {
            EXPECT_EQ(result, ExchangeOperations::ImportResult::Imported);
            EXPECT_EQ(count(), 1);
            continue;
        }
        EXPECT_EQ(result, ExchangeOperations::ImportResult::Refused) << c.fault;
        EXPECT_EQ(prompter.texts(), QStringList{QString::fromUtf8(c.fault)});
        EXPECT_EQ(count(), 0) << c.fault;
    }
}

TEST_F(RosterImportTest, ARefusedRowLeavesTheTableAsItWas) {
    addExisting();
    // The trigger makes the insert of row 3 fail inside the database, after the old rows were
    // deleted and row 2 was already inserted.
    db().executeNative(QStringLiteral("CREATE TRIGGER refuse BEFORE INSERT ON students "
                                      "WHEN NEW.name = '坏' BEGIN SELECT RAISE(ABORT, "
                                      "'refused'); END"));
    const QString path =
        workbook(person(2, "甲", "110105194912310021") + person(3, "坏", "110105194912310021") +
                 person(4, "乙", "110105194912310021"));
    prompter.answerNext(PromptButton::Yes); // clear first
    // The failed insert refuses the import with an error box naming the sheet row, shown after the
    // clearing question.
    EXPECT_EQ(import(path), ExchangeOperations::ImportResult::Refused);
    ASSERT_EQ(prompter.shown.size(), 2);
    EXPECT_EQ(prompter.shown[1].caption, QStringLiteral("错误"));
    EXPECT_TRUE(prompter.shown[1].text.contains(QStringLiteral("第 3 行")));
    EXPECT_EQ(names(), (QStringList{"旧甲", "旧乙"})); // the clearing is undone too
    // A refused import does not ask for relisting.
    EXPECT_EQ(relisted, 0);
}

TEST_F(RosterImportTest, UnreadableAndHostileWorkbooksWriteNothing) {
    addExisting();
    // A text file given an .xlsx name, so it is no zip package.
    const QString notZip = dir.filePath(QStringLiteral("名单.xlsx"));
    writeFile(notZip, "姓名,身份证\n");
    // A lone row numbered at the sheet's end must not be walked a row at a time.
    const QString farRow = workbook(person(1048576, "甲", "110105194912310021"), "far.xlsx");
    // Both files are refused with one error box naming the file, and the old rows stay.
    for (const QString& path : {notZip, farRow}) {
        prompter.clear();
        EXPECT_EQ(import(path), ExchangeOperations::ImportResult::Refused);
        ASSERT_EQ(prompter.shown.size(), 1) << path.toStdString();
        EXPECT_EQ(prompter.shown[0].caption, QStringLiteral("错误"));
        EXPECT_TRUE(prompter.shown[0].text.contains(QFileInfo(path).fileName()));
    }
    // The prompter was cleared on each pass, so shown[0] is farRow's box, and it names the row
    // number.
    EXPECT_TRUE(prompter.shown[0].text.contains(QStringLiteral("1048576")));
    EXPECT_EQ(names(), (QStringList{"旧甲", "旧乙"}));
    // Cancelling the dialog does nothing at all.
    prompter.clear();
    // The scripted answers are used up, so the open dialog returns an empty path and the import
    // counts as cancelled before any question. An empty callback is enough here.
    EXPECT_EQ(ops->importRoster(db(), {}), ExchangeOperations::ImportResult::Cancelled);
    EXPECT_TRUE(prompter.shown.isEmpty());
}

TEST_F(RosterImportTest, TemplateAndExportTargetAskBeforeOverwriting) {
    // A file already sits at the template path, so saving there must ask first.
    const QString path = dir.filePath(QStringLiteral("核验人员数据模板.xlsx"));
    writeFile(path, "mine");
    // One answer for each of the next two downloadTemplate calls.
    files.answers = {path, path};
    prompter.answerNext(PromptButton::No);
    ops->downloadTemplate();
    EXPECT_EQ(prompter.texts(),
              QStringList{QStringLiteral("核验人员数据模板.xlsx 已存在，确定覆盖吗?")});
    EXPECT_EQ(prompter.shown[0].defaultButton, PromptButton::No);
    // The SHA-256 of the contents still equals that of "mine", so the file was left untouched
    // after No.
    EXPECT_EQ(fileHash(path), QCryptographicHash::hash("mine", QCryptographicHash::Sha256));
    prompter.clear();
    prompter.answerNext(PromptButton::Yes);
    ops->downloadTemplate();
    EXPECT_EQ(prompter.texts().last(), QStringLiteral("EXCEL模板文件导出成功!"));
    // After Yes the file is a workbook that the import's own reader opens, holding the template
    // sheet.
    EXPECT_EQ(readFirstWorksheet(path).name, QStringLiteral("检验人员"));
    EXPECT_EQ(files.titles, (QStringList{"保存EXCEL文件路径", "保存EXCEL文件路径"}));
    EXPECT_EQ(files.filters.first(), QStringLiteral("EXCEL文件(*.xlsx)"));
    EXPECT_EQ(files.proposed.first(), QStringLiteral("核验人员数据模板.xlsx"));

    prompter.clear();
    // A path inside a folder that does not exist makes the write fail, reported as a template
    // export error.
    files.answers = {dir.filePath(QStringLiteral("no/folder/t.xlsx"))};
    ops->downloadTemplate();
    ASSERT_EQ(prompter.shown.size(), 1);
    EXPECT_TRUE(prompter.shown[0].text.startsWith(QStringLiteral("模板文件导出错误！")));

    files.proposed.clear();
    files.answers = {path};
    prompter.clear(); // the default answer, No
    // The export target asks about overwriting like the template does, and the default No gives an
    // empty target.
    EXPECT_EQ(ops->chooseExportTarget(), QString());
    EXPECT_EQ(files.proposed.first(), QStringLiteral("202603051000核验数据.xlsx"));
    // answers is empty now, so the dialog returns an empty string.
    EXPECT_EQ(ops->chooseExportTarget(), QString()); // dialog cancelled
    files.answers = {dir.filePath(QStringLiteral("new.xlsx"))};
    // A new file name needs no question and is returned as chosen.
    EXPECT_EQ(ops->chooseExportTarget(), dir.filePath(QStringLiteral("new.xlsx")));
}

} // namespace
} // namespace qv::test
