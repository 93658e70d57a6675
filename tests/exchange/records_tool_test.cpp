#include "exchange/xlsx_reader.h"
#include "exchange/xlsx_writer.h"
#include "package_builder.h"
#include "records/records_fixture.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QThread>
#include <csignal>

namespace qv::test {
namespace {

// quorvant-records run in a working folder of its own, with the station's key.
class RecordsToolTest : public RecordsFixture {
protected:
    void SetUp() override { records = startRecords(); }
    Database& db() { return records->connection(); }

    struct Run {
        int exit = -1;
        QString out, err;
    };
    void start(QProcess& p, const QStringList& args) {
        p.setWorkingDirectory(dir.path());
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QString::fromLatin1(DatabaseKey::kEnvironmentVariable),
                   QString::fromUtf8(DatabaseKey::builtIn().bytes()));
        p.setProcessEnvironment(env);
        p.start(QStringLiteral(QV_BIN_DIR "/quorvant-records"), args);
    }
    Run run(const QStringList& args) {
        QProcess p;
        start(p, args);
        EXPECT_TRUE(p.waitForFinished(60000));
        return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1,
                QString::fromUtf8(p.readAllStandardOutput()),
                QString::fromUtf8(p.readAllStandardError())};
    }
    QString roster(const QByteArray& rows, const char* name = "roster.xlsx") {
        WorkbookSpec spec;
        spec.sheets.push_back(
            {QStringLiteral("S"),
             "<row r=\"1\">" + is("A1", QStringLiteral("姓名")) + "</row>" + rows});
        const QString path = dir.filePath(QString::fromUtf8(name));
        EXPECT_TRUE(writeWorkbook(path, spec));
        return path;
    }
    static QByteArray person(int n, const QString& name, const QString& id) {
        const QByteArray r = QByteArray::number(n);
        return "<row r=\"" + r + "\">" + is(("A" + r).constData(), name) +
               is(("B" + r).constData(), id) + "</row>";
    }
    qint64 count() {
        return db().scalar(QStringLiteral("select count(*) from students")).toLongLong();
    }

    std::unique_ptr<RecordsDatabase> records;
};

TEST_F(RecordsToolTest, ImportRefusesFaultyRostersAndWritesNothing) {
    const Run gap = run({QStringLiteral("import"), roster(person(2, "甲", "110105194912310021") +
                                                          person(4, "乙", "11010519491231002"))});
    EXPECT_EQ(gap.exit, 1);
    EXPECT_TRUE(gap.out.contains(QStringLiteral("行号：3  姓名不能为空：行号 3")))
        << gap.out.toStdString();
    EXPECT_TRUE(gap.out.contains(QStringLiteral("行号：4  身份证号不符合格式：11010519491231002")));
    EXPECT_EQ(count(), 0);

    const QString odd = roster(person(2, "甲", "11010519491231002"), "odd.xlsx");
    EXPECT_EQ(run({QStringLiteral("import"), odd}).exit, 1);
    EXPECT_EQ(count(), 0);
    const Run accepted = run({QStringLiteral("import"), odd, QStringLiteral("--accept-ids")});
    EXPECT_EQ(accepted.exit, 0) << accepted.err.toStdString();
    EXPECT_TRUE(accepted.out.contains(QStringLiteral("成功导入数量：1")));
    EXPECT_EQ(count(), 1);

    // A filled table needs the choice spelled out.
    const QString two = roster(
        person(2, "丙", "110105194912310021") + person(3, "丁", "110105194912310021"), "two.xlsx");
    EXPECT_EQ(run({QStringLiteral("import"), two}).exit, 2);
    EXPECT_EQ(count(), 1);
    EXPECT_EQ(run({QStringLiteral("import"), two, QStringLiteral("--keep")}).exit, 0);
    EXPECT_EQ(count(), 3);
    EXPECT_EQ(run({QStringLiteral("import"), two, QStringLiteral("--clear")}).exit, 0);
    EXPECT_EQ(count(), 2);

    const Run bad = run({QStringLiteral("import"), dir.filePath(QStringLiteral("ficdata.dat"))});
    EXPECT_EQ(bad.exit, 1);
    EXPECT_TRUE(bad.err.contains(QStringLiteral("不是有效的压缩包"))) << bad.err.toStdString();
}

TEST_F(RecordsToolTest, ExportTemplateAndOptions) {
    const QDateTime t(QDate(2026, 3, 5), QTime(9, 0));
    db().append(QStringLiteral("students"),
                {{QStringLiteral("name"), QStringLiteral("已验")},
                 {QStringLiteral("idsn"), QStringLiteral("110105194912310021")},
                 {QStringLiteral("signtime"), t},
                 {QStringLiteral("signres"), QStringLiteral("PASS")}});
    db().append(QStringLiteral("students"),
                {{QStringLiteral("name"), QStringLiteral("未验")},
                 {QStringLiteral("idsn"), QStringLiteral("11010519491231002X")}});
    const QString out = dir.filePath(QStringLiteral("out.xlsx"));
    const struct {
        QStringList options;
        QStringList names; // in listing order
    } cases[] = {
        {{}, {"未验", "已验"}}, // unverified rows first, as the browser lists them
        {{"--scope", "verified"}, {"已验"}},
        {{"--scope", "unverified"}, {"未验"}},
        {{"--from", "2026-03-05 08:00", "--to", "2026-03-05 10:00"}, {"已验"}},
        {{"--from", "2026-03-05 09:30", "--to", "2026-03-05 10:00"}, {}},
        {{"--id", "11010519491231002X"}, {"未验"}},
    };
    for (const auto& c : cases) {
        const Run r = run(QStringList{QStringLiteral("export"), out} + c.options);
        ASSERT_EQ(r.exit, 0) << c.options.join(u' ').toStdString() << r.err.toStdString();
        const Worksheet sheet = readFirstWorksheet(out);
        QStringList names;
        for (int row = 2; row <= sheet.lastRow(); ++row)
            names << sheet.row(row)->cell(0).text;
        EXPECT_EQ(names, c.names) << c.options.join(u' ').toStdString();
    }
    for (const QStringList& wrong : {QStringList{"export", out, "--scope", "passed"},
                                     {"export", out, "--from", "2026-03-05"},
                                     {"export", out, "--id", "123"},
                                     {"template", out, "--clear"},
                                     {"frobnicate", out}})
        EXPECT_EQ(run(wrong).exit, 2) << wrong.join(u' ').toStdString();

    const QString templ = dir.filePath(QStringLiteral("t.xlsx"));
    EXPECT_EQ(run({QStringLiteral("template"), templ}).exit, 0);
    EXPECT_EQ(readFirstWorksheet(templ).name, QStringLiteral("检验人员"));
}

// Ctrl-C while the rows are written: the transaction is rolled back, the clearing included,
// and the tool ends as interrupted.
TEST_F(RecordsToolTest, InterruptedImportLeavesTheTableUnchanged) {
    for (const char* n : {"旧甲", "旧乙"})
        db().append(QStringLiteral("students"),
                    {{QStringLiteral("name"), QString::fromUtf8(n)},
                     {QStringLiteral("idsn"), QStringLiteral("110105194912310021")}});
    const QString big = dir.filePath(QStringLiteral("big.xlsx"));
    {
        ResultWorkbook roster(big, {QStringLiteral("姓名"), QStringLiteral("身份证")});
        for (int i = 0; i < 150000; ++i)
            roster.addRow({QStringLiteral("张三%1").arg(i), QStringLiteral("110105194912310021")});
        roster.finish();
    }
    QProcess p;
    start(p, {QStringLiteral("import"), big, QStringLiteral("--clear")});
    ASSERT_TRUE(p.waitForStarted());
    // The rollback journal appears with the write pass's first change.
    const QString journal = dataFile() + QStringLiteral("-journal");
    QElapsedTimer waited;
    waited.start();
    while (!QFileInfo::exists(journal) && p.state() == QProcess::Running &&
           waited.elapsed() < 60000)
        QThread::msleep(2);
    ASSERT_EQ(p.state(), QProcess::Running) << "the import ended before it could be interrupted";
    ::kill(static_cast<pid_t>(p.processId()), SIGINT);
    ASSERT_TRUE(p.waitForFinished(60000));
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(p.exitCode(), 128 + SIGINT);
    EXPECT_TRUE(QString::fromUtf8(p.readAllStandardError()).contains(QStringLiteral("已中止")));
    EXPECT_EQ(count(), 2);
    EXPECT_FALSE(QFileInfo::exists(journal));
}

TEST_F(RecordsToolTest, ABusyFileWaitsThenGivesAClearError) {
    const QString two = roster(person(2, "甲", "110105194912310021"));
    {
        Transaction hold(db()); // the station writing, for longer than the tool waits
        QElapsedTimer waited;
        waited.start();
        const Run r = run({QStringLiteral("import"), two});
        EXPECT_EQ(r.exit, 1);
        EXPECT_TRUE(r.err.contains(QStringLiteral("正被占用"))) << r.err.toStdString();
        EXPECT_GE(waited.elapsed(), 3000);
    }
    EXPECT_EQ(count(), 0);
    EXPECT_EQ(run({QStringLiteral("import"), two}).exit, 0);

    QDir(dir.path()).remove(QStringLiteral("ficdata.dat"));
    const Run missing = run({QStringLiteral("import"), two});
    EXPECT_EQ(missing.exit, 1);
    EXPECT_TRUE(missing.err.contains(QStringLiteral("没有记录文件")));
    EXPECT_FALSE(QFileInfo::exists(dir.filePath(QStringLiteral("ficdata.dat"))));
}

} // namespace
} // namespace qv::test
