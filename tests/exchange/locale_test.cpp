// The recording, the import and the export under a comma-decimal locale, as a station on a
// German desktop runs: numbers in the records file and in workbooks never follow the locale.
#include "exchange/exchange_operations.h"
#include "exchange/result_export.h"
#include "exchange/xlsx_reader.h"
#include "package_builder.h"
#include "records/browser.h"
#include "records/detail.h"
#include "records/recorder.h"
#include "records/records_fixture.h"
#include "scripted_files.h"

#include <QLocale>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <clocale>

namespace qv::test {
namespace {

// German with a decimal comma. A system without it gets one made by localedef (Debian's
// `locales`) in a folder of the test's own, found through LOCPATH.
class CommaLocaleTest : public RecordsFixture {
protected:
    void SetUp() override {
        saved_ = std::setlocale(LC_ALL, nullptr);
        if (!std::setlocale(LC_ALL, "de_DE.UTF-8") && !makeLocale())
            GTEST_SKIP() << "de_DE.UTF-8 cannot be made here (no localedef or locale sources): "
                         << why_;
        ASSERT_STREQ(std::localeconv()->decimal_point, ",");
        savedQt_ = QLocale();
        QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
        entered_ = true;
        records = startRecords();
    }
    void TearDown() override {
        if (entered_) {
            std::setlocale(LC_ALL, saved_.c_str());
            QLocale::setDefault(savedQt_);
        }
    }

    bool makeLocale() {
        static QTemporaryDir folder;
        static bool made = false;
        if (!made) {
            QProcess p;
            p.start(QStringLiteral("localedef"),
                    {QStringLiteral("-i"), QStringLiteral("de_DE"), QStringLiteral("-f"),
                     QStringLiteral("UTF-8"), folder.filePath(QStringLiteral("de_DE.UTF-8"))});
            // localedef ends with 1 after mere warnings: the locale's folder tells.
            if (!p.waitForFinished(60000)) {
                why_ = "localedef did not run";
                return false;
            }
            why_ = QString::fromLocal8Bit(p.readAllStandardError()).toStdString();
            qputenv("LOCPATH", QFile::encodeName(folder.path()));
            made = true;
        }
        return std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
    }

    Database& db() { return records->connection(); }

    std::unique_ptr<RecordsDatabase> records;

private:
    std::string saved_, why_;
    QLocale savedQt_;
    bool entered_ = false;
};

TEST_F(CommaLocaleTest, RecordingKeepsTheScoreAndTheExportAndPaneShowIt) {
    StationSettings settings;
    settings.Mode = 0;
    VerificationRecorder recorder(db(), clock, settings);
    VerificationOutcome outcome;
    outcome.card.Name = QStringLiteral("张三");
    outcome.card.ID = QStringLiteral("110105194912310021");
    outcome.card.RZres = 1;
    outcome.card.RZscore = 0.835f;
    ASSERT_TRUE(recorder.RecordResult(outcome));
    EXPECT_EQ(db().scalar(QStringLiteral("select score from students")).toFloat(), 0.835f);

    Listing listing;
    listing.load(db(), allRecordsQuery());
    ASSERT_EQ(listing.size(), 1);
    const QString path = dir.filePath(QStringLiteral("export.xlsx"));
    ASSERT_EQ(exportRows(listing.rows(), exportHeaders(gridCaptions()), path, [] { return false; }),
              ExportOutcome::Written);
    EXPECT_EQ(readFirstWorksheet(path).row(2)->cell(10).text, QStringLiteral("84%"));
    // Column widths are numbers with a point, or Excel refuses the file.
    const QByteArray sheet =
        readPackagePart(path, QStringLiteral("xl/worksheets/sheet1.xml"), 1 << 20);
    const QRegularExpression width(QStringLiteral(R"re(width="([^"]*)")re"));
    int widths = 0;
    for (auto it = width.globalMatch(QString::fromUtf8(sheet)); it.hasNext(); ++widths) {
        const QString w = it.next().captured(1);
        EXPECT_FALSE(w.contains(u',')) << w.toStdString();
    }
    EXPECT_EQ(widths, 14);

    const qint64 id = db().scalar(QStringLiteral("select ID from students")).toLongLong();
    const DetailText pane = detailText(DetailRecord::read(db(), id));
    EXPECT_TRUE(pane.lines.contains(QStringLiteral("核验结果：PASS  相似度84%")))
        << pane.lines.join(u'|').toStdString();
}

TEST_F(CommaLocaleTest, ImportReadsDayNumbersAndNumbers) {
    WorkbookSpec spec;
    spec.sheets.push_back(
        {QStringLiteral("S"), "<row r=\"1\">" + is("A1", QStringLiteral("姓名")) + "</row>" +
                                  "<row r=\"2\">" + is("A2", QStringLiteral("张三")) +
                                  is("B2", QStringLiteral("110105194912310021")) +
                                  num("C2", 13800138000.0) + num("D2", 45448.354166666664) +
                                  num("E2", 45448.75) + "</row>"});
    const QString path = dir.filePath(QStringLiteral("roster.xlsx"));
    ASSERT_TRUE(writeWorkbook(path, spec));
    ScriptedFiles files;
    files.answers.push_back(path);
    ExchangeOperations ops(prompter, files, clock);
    EXPECT_EQ(ops.importRoster(db(), {}), ExchangeOperations::ImportResult::Imported)
        << prompter.texts().join(u'|').toStdString();
    Query q(db(), QStringLiteral("select * from students"));
    ASSERT_TRUE(q.next());
    EXPECT_EQ(q.text(QStringLiteral("mobile")), QStringLiteral("13800138000"));
    EXPECT_EQ(q.dateTime(QStringLiteral("signstart")), QDateTime(QDate(2024, 6, 5), QTime(8, 30)));
    EXPECT_EQ(q.dateTime(QStringLiteral("signstop")), QDateTime(QDate(2024, 6, 5), QTime(18, 0)));
}

} // namespace
} // namespace qv::test
