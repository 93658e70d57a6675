// Workbooks of a real spreadsheet program: rosters saved by LibreOffice Calc (committed beside
// this test with the script that made them), and the station's own workbooks opened by Calc.
#include "exchange/result_export.h"
#include "exchange/roster_import.h"
#include "exchange/xlsx_writer.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace qv::test {
namespace {

QString fixture(const char* name) {
    return QStringLiteral(QV_SOURCE_DIR "/tests/exchange/data/") + QString::fromUtf8(name);
}

QDateTime at(int d, int h, int mi, int s = 0) {
    return QDateTime(QDate(2024, 6, d), QTime(h, mi, s));
}

TEST(CalcRosters, DatesNumbersAndTextsAsCalcSavesThem) {
    const RosterImport roster = RosterImport::read(fixture("roster-calc.xlsx"));
    EXPECT_EQ(roster.sheet().name, QStringLiteral("名单")); // the first of two sheets
    ASSERT_EQ(roster.rowCount(), 3);
    std::vector<QString> faults;
    ASSERT_EQ(roster.check([&](int, const QString& m) { faults.push_back(m); },
                           [](int, const QString&) { return false; }),
              RosterImport::CheckResult::Passed);
    const struct {
        const char *name, *idsn, *mobile, *remark;
        QDateTime start, stop;
    } want[] = {
        {"张三", "11010519491231002X", "13800138000", "早班", at(5, 8, 30), at(5, 17, 45, 30)},
        {"李四", "110105194912310021", "010-12345678", "", at(5, 8, 30), at(6, 18, 0)},
        {"王五", "110105200002290011", "", "42", at(7, 0, 0), {}},
    };
    for (int i = 0; i < 3; ++i) {
        const RosterEntry e = roster.entry(i + 2);
        const auto& w = want[i];
        EXPECT_EQ(e.name, QString::fromUtf8(w.name));
        EXPECT_EQ(e.idsn, QString::fromUtf8(w.idsn));
        EXPECT_EQ(e.mobile, QString::fromUtf8(w.mobile));
        EXPECT_EQ(e.remark, QString::fromUtf8(w.remark));
        EXPECT_EQ(e.start, w.start) << w.name;
        EXPECT_EQ(e.stop, w.stop) << w.name;
    }

    const RosterImport r1904 = RosterImport::read(fixture("roster-calc-1904.xlsx"));
    EXPECT_TRUE(r1904.sheet().date1904);
    EXPECT_EQ(r1904.entry(2).start, at(5, 8, 30));
    EXPECT_EQ(r1904.entry(2).stop, at(5, 17, 45, 30));

    faults.clear();
    const RosterImport gap = RosterImport::read(fixture("roster-calc-gap.xlsx"));
    EXPECT_EQ(gap.check([&](int, const QString& m) { faults.push_back(m); },
                        [](int, const QString&) { return true; }),
              RosterImport::CheckResult::Faulty);
    EXPECT_EQ(faults, std::vector<QString>{QStringLiteral("行号：3  姓名不能为空：行号 3")});
}

// Converts a workbook to UTF-8 CSV with Calc; empty when Calc is not installed.
class CalcReadBack : public ::testing::Test {
protected:
    void SetUp() override {
        soffice = QStandardPaths::findExecutable(QStringLiteral("soffice"));
        if (soffice.isEmpty())
            GTEST_SKIP() << "LibreOffice (soffice) is not installed; "
                            "apt-get install libreoffice-calc-nogui to run this test";
    }
    QStringList csvLines(const QString& xlsx) {
        QProcess p;
        p.setWorkingDirectory(dir.path());
        p.start(soffice, {QStringLiteral("-env:UserInstallation=file://") + dir.filePath("profile"),
                          QStringLiteral("--headless"), QStringLiteral("--convert-to"),
                          QStringLiteral("csv:Text - txt - csv (StarCalc):44,34,76"),
                          QStringLiteral("--outdir"), dir.filePath("csv"), xlsx});
        EXPECT_TRUE(p.waitForFinished(240000));
        QFile f(dir.filePath("csv/") + QFileInfo(xlsx).completeBaseName() + ".csv");
        if (!f.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(f.readAll()).split(u'\n', Qt::SkipEmptyParts);
    }

    QString soffice;
    QTemporaryDir dir;
};

TEST_F(CalcReadBack, TemplateAndExportOpenInCalc) {
    const QString templ = dir.filePath("template.xlsx");
    writeRosterTemplate(templ);
    EXPECT_EQ(csvLines(templ),
              QStringList{QStringLiteral("姓名,身份证,电话,核验开启,核验截止,备注")});

    ListingRow r;
    r.name = QStringLiteral("张三");
    r.gender = QStringLiteral("男");
    r.idsn = QStringLiteral("110105194912310021");
    r.signtime = toStamp(at(5, 8, 30, 1));
    r.signres = QStringLiteral("PASS");
    r.mobile = QStringLiteral("13800138000");
    r.address = QStringLiteral("北京市");
    r.score = 0.8765f;
    ListingRow roster;
    roster.name = QStringLiteral("李四");
    roster.idsn = QStringLiteral("11010519491231002X");
    roster.signstart = toStamp(at(5, 8, 0));
    ListingRow admitted = r;
    admitted.name = QStringLiteral("王五");
    admitted.signres = QStringLiteral("FAIL");
    admitted.score = 0.0f;
    admitted.reviewVerdict = QStringLiteral("通过");
    admitted.reviewOperator = QStringLiteral("赵六");
    admitted.reviewReason = QStringLiteral("其他：核对了护照");
    const QString out = dir.filePath("export.xlsx");
    std::atomic_bool abort{false};
    ASSERT_EQ(exportRows({r, roster, admitted}, exportHeaders(gridCaptions()), out, abort),
              ExportOutcome::Written);
    // Text cells stay text in Calc: the ID number and telephone keep every digit.
    EXPECT_EQ(csvLines(out),
              (QStringList{
                  QStringLiteral("姓名,性别,身份证号,核验时间,核验结果,联系电话,住址,核验开启,"
                                 "核验截止,备注,相似度,人工核验,核验人,人工核验原因"),
                  QStringLiteral("张三,男,110105194912310021,2024-06-05 08:30:01,PASS,13800138000,"
                                 "北京市,,,,88%,,,"),
                  QStringLiteral("李四,,11010519491231002X,,,,,2024-06-05 08:00:00,,,,,,"),
                  // The decision after the last column of before: columns A to K read as ever.
                  QStringLiteral("王五,男,110105194912310021,2024-06-05 08:30:01,FAIL,13800138000,"
                                 "北京市,,,,0%,通过,赵六,其他：核对了护照")}));
}

} // namespace
} // namespace qv::test
