#include "app/records_page.h"
#include "exchange/xlsx_reader.h"
#include "exchange/xlsx_writer.h"
#include "records/records_fixture.h"
#include "scripted_files.h"

#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QScopeGuard>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTableView>
#include <QTest>

namespace qv::test {
namespace {

const char* const kLocked[] = {"RzBitBtn_Hist_Search_Period", "RzBitBtn_Hist_Search_Idsn",
                               "RzBitBtn_Hist_ShowAll",       "RzBitBtn_ImportExcel",
                               "RzBitBtn_DownTemplate",       "RzBitBtn_Hist_ExportExcel",
                               "RzBitBtn_Hist_DropData"};

class ExportPageTest : public RecordsFixture {
protected:
    void SetUp() override {
        records = startRecords();
        ctx = std::make_unique<StationContext>(StationContext{prompter, clock, paths(), {}});
        for (int i = 0; i < 30; ++i)
            records->connection().append(
                QStringLiteral("students"),
                {{QStringLiteral("name"), QStringLiteral("人%1").arg(i, 2, 10, QLatin1Char('0'))},
                 {QStringLiteral("idsn"), QStringLiteral("110105194912310021")},
                 {QStringLiteral("signtime"), clock.now().addSecs(-60 * (30 - i))},
                 {QStringLiteral("signres"),
                  i % 3 ? QStringLiteral("PASS") : QStringLiteral("FAIL")},
                 {QStringLiteral("score"), 0.9f}});
        page = std::make_unique<RecordsPage>(*ctx, records->connection());
        page->setFileChooser(&files);
        page->ShowAllRecords();
        target = dir.filePath(QStringLiteral("out.xlsx"));
    }
    void TearDown() override { page.reset(); }
    QPushButton* button(const char* name) { return page->findChild<QPushButton*>(name); }
    QString label() { return page->statisticsLabel()->text(); }
    void expectIdle() {
        for (const char* name : kLocked)
            EXPECT_TRUE(button(name)->isEnabled()) << name;
        EXPECT_FALSE(button("RzBitBtn_Hist_ExportAbort")->isEnabled());
        EXPECT_FALSE(page->ExportRunning());
        EXPECT_EQ(label(), QString());
    }

    std::unique_ptr<RecordsDatabase> records;
    std::unique_ptr<StationContext> ctx;
    std::unique_ptr<RecordsPage> page;
    ScriptedFiles files;
    QString target;
};

TEST_F(ExportPageTest, AbortBetweenRowsWritesNothingAndRestoresTheButtons) {
    QSemaphore reached, resume;
    page->setExportRowHook([&](int n) {
        if (n == 5) {
            reached.release();
            resume.acquire();
        }
    });
    QSignalSpy finished(page.get(), &RecordsPage::exportFinished);
    files.answers = {target};
    button("RzBitBtn_Hist_ExportExcel")->click();
    ASSERT_TRUE(reached.tryAcquire(1, 10000));

    // Held at row 5: the page shows the count and refuses everything but the abort.
    QTRY_COMPARE_WITH_TIMEOUT(label(), QStringLiteral("计数 5"), 5000);
    for (const char* name : kLocked)
        EXPECT_FALSE(button(name)->isEnabled()) << name;
    EXPECT_TRUE(button("RzBitBtn_Hist_ExportAbort")->isEnabled());
    EXPECT_TRUE(page->ExportRunning());
    EXPECT_TRUE(page->exportRunning());
    // A relist meanwhile (the menu still switches states) keeps the export's button states.
    page->ShowAllRecords();
    EXPECT_FALSE(button("RzBitBtn_Hist_ExportExcel")->isEnabled());

    button("RzBitBtn_Hist_ExportAbort")->click();
    resume.release();
    ASSERT_TRUE(finished.wait(10000));
    EXPECT_EQ(prompter.texts(), QStringList{QStringLiteral("EXCEL数据导出终止!")});
    EXPECT_FALSE(QFileInfo::exists(target));
    EXPECT_EQ(QDir(dir.path()).entryList({QStringLiteral("*.part")}, QDir::Files | QDir::Hidden),
              QStringList());
    expectIdle();
}

TEST_F(ExportPageTest, WritesTheGridRowsInTheGridsOrder) {
    // Sorted by name, descending: the export follows the grid, not the query.
    auto* titles = page->grid()->horizontalHeader();
    titles->sectionClicked(ColName);
    titles->sectionClicked(ColName);
    QSemaphore reached, resume;
    const auto unblock = qScopeGuard([&] { resume.release(); }); // a failed check must not hang
    page->setExportRowHook([&](int n) {
        if (n == 2) {
            reached.release();
            resume.acquire();
        }
    });
    QSignalSpy finished(page.get(), &RecordsPage::exportFinished);
    files.answers = {target};
    page->RzBitBtn_Hist_ExportExcelClick();
    page->setExportRowHook({}); // the export keeps the hook it started with
    // A new sort and a relist while it runs change the grid, not the rows being written.
    ASSERT_TRUE(reached.tryAcquire(1, 10000));
    titles->sectionClicked(ColName);
    page->ShowAllRecords();
    ASSERT_EQ(page->browser().listing().at(0).name, QStringLiteral("人00"));
    resume.release();
    ASSERT_TRUE(finished.wait(20000));
    EXPECT_EQ(prompter.texts(), QStringList{QStringLiteral("EXCEL数据导出成功!")});
    expectIdle();
    const Worksheet sheet = readFirstWorksheet(target);
    ASSERT_EQ(sheet.lastRow(), 31);
    EXPECT_EQ(sheet.row(1)->cell(0).text, QStringLiteral("姓名"));
    EXPECT_EQ(sheet.row(1)->cell(10).text, QStringLiteral("相似度"));
    EXPECT_EQ(sheet.row(2)->cell(0).text, QStringLiteral("人29"));
    EXPECT_EQ(sheet.row(31)->cell(0).text, QStringLiteral("人00"));
    EXPECT_EQ(sheet.row(31)->cell(4).text, QStringLiteral("FAIL"));

    // The target cannot be replaced: the error box, and the buttons come back.
    prompter.clear();
    const QString occupied = dir.filePath(QStringLiteral("occupied.xlsx"));
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("occupied.xlsx")));
    files.answers = {occupied};
    prompter.answerNext(PromptButton::Yes); // it exists: overwrite
    page->RzBitBtn_Hist_ExportExcelClick();
    ASSERT_TRUE(finished.wait(20000));
    ASSERT_EQ(prompter.shown.size(), 2);
    EXPECT_TRUE(prompter.shown[1].text.startsWith(QStringLiteral("导出数据出错！")));
    EXPECT_EQ(prompter.shown[1].caption, QStringLiteral("提示信息"));
    expectIdle();
}

TEST_F(ExportPageTest, NoToTheOverwriteQuestionChangesNothing) {
    writeFile(target, "kept");
    files.answers = {target};
    page->RzBitBtn_Hist_ExportExcelClick(); // the default answer is No
    EXPECT_EQ(prompter.texts(), QStringList{QStringLiteral("out.xlsx 已存在，确定覆盖吗?")});
    EXPECT_FALSE(page->exportRunning());
    EXPECT_TRUE(button("RzBitBtn_Hist_ExportExcel")->isEnabled());
    EXPECT_FALSE(button("RzBitBtn_Hist_ExportAbort")->isEnabled());
    EXPECT_EQ(fileHash(target), QCryptographicHash::hash("kept", QCryptographicHash::Sha256));
}

// The import reads and checks on a worker task: the click returns at once, the page counts
// the rows read and refuses the other spreadsheet and listing buttons, and the boxes come
// once the read is done.
TEST_F(ExportPageTest, ImportReadsOnATaskWhileThePageCounts) {
    const QString roster = dir.filePath(QStringLiteral("roster.xlsx"));
    constexpr int kRows = 40000;
    {
        ResultWorkbook w(roster, {QStringLiteral("姓名"), QStringLiteral("身份证")});
        for (int i = 0; i < kRows; ++i)
            w.addRow({QStringLiteral("名%1").arg(i), QStringLiteral("110105194912310021")});
        w.finish();
    }
    QSignalSpy finished(page.get(), &RecordsPage::importFinished);
    files.answers = {roster};
    prompter.answerNext(PromptButton::No); // keep the 30 rows there are
    button("RzBitBtn_ImportExcel")->click();
    ASSERT_TRUE(page->importRunning());
    EXPECT_TRUE(prompter.shown.isEmpty());
    for (const char* name : kLocked)
        EXPECT_FALSE(button(name)->isEnabled()) << name;
    EXPECT_FALSE(button("RzBitBtn_Hist_ExportAbort")->isEnabled());
    QTRY_VERIFY_WITH_TIMEOUT(label().startsWith(QStringLiteral("计数 ")) || !finished.isEmpty(),
                             30000);
    EXPECT_TRUE(label().startsWith(QStringLiteral("计数 "))) << "the count was never shown";
    ASSERT_TRUE(finished.count() == 1 || finished.wait(60000));
    EXPECT_EQ(prompter.texts(), (QStringList{QStringLiteral("导入新数据时清空原数据库吗?"),
                                             QStringLiteral("成功导入数量：%1").arg(kRows)}));
    EXPECT_EQ(page->browser().listing().size(), kRows + 30);
    for (const char* name : kLocked)
        EXPECT_TRUE(button(name)->isEnabled()) << name;
    EXPECT_FALSE(page->ExportRunning());

    // A roster without rows: no clearing question, and the page is as it was.
    prompter.clear();
    const QString before = label();
    const QString empty = dir.filePath(QStringLiteral("empty.xlsx"));
    writeRosterTemplate(empty);
    files.answers = {empty};
    prompter.answerNext(PromptButton::Yes);
    page->RzBitBtn_ImportExcelClick();
    ASSERT_TRUE(finished.wait(20000));
    ASSERT_EQ(prompter.shown.size(), 1);
    EXPECT_TRUE(prompter.shown[0].text.contains(QStringLiteral("没有人员数据")));
    EXPECT_EQ(page->browser().listing().size(), kRows + 30);
    EXPECT_EQ(label(), before);
    for (const char* name : kLocked)
        EXPECT_TRUE(button(name)->isEnabled()) << name;
}

} // namespace
} // namespace qv::test
