// The guide written at build time: a real PDF beside the program, and one that tells the
// operator about the boxes the station really shows.
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <algorithm>
#include <gtest/gtest.h>

namespace {

QString squeezed(QString text) {
    text.remove(QRegularExpression(QStringLiteral("\\s+")));
    return text;
}

QString run(const QString& program, const QStringList& args) {
    QProcess p;
    p.start(program, args);
    if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        return {};
    return QString::fromUtf8(p.readAllStandardOutput());
}

const QString kPdf = QStringLiteral(QV_BIN_DIR "/help.pdf");

} // namespace

TEST(HelpPdf, IsAPdfOfSeveralPagesWithTheStationsMessages) {
    QFile file(kPdf);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << "no guide at " << kPdf.toStdString();
    const QByteArray bytes = file.readAll();
    EXPECT_TRUE(bytes.startsWith("%PDF-"));
    EXPECT_TRUE(bytes.trimmed().endsWith("%%EOF"));

    const QString pdfinfo = QStandardPaths::findExecutable("pdfinfo");
    const QString pdftotext = QStandardPaths::findExecutable("pdftotext");
    if (pdfinfo.isEmpty() || pdftotext.isEmpty())
        GTEST_SKIP() << "poppler-utils (pdfinfo, pdftotext) not installed";

    const QString info = run(pdfinfo, {kPdf});
    const QRegularExpressionMatch pages =
        QRegularExpression(QStringLiteral("Pages:\\s+(\\d+)")).match(info);
    ASSERT_TRUE(pages.hasMatch()) << "pdfinfo cannot read the guide";
    EXPECT_GT(pages.captured(1).toInt(), 1);

    // Content-stream order keeps a table cell's wrapped lines together.
    const QString text = squeezed(run(pdftotext, {"-raw", kPdf, "-"}));
    ASSERT_FALSE(text.isEmpty()) << "no text could be extracted";
    for (const char* message :
         {"目录", "本机无可用相机！请检查设备连接！", "数据库异常,系统无法启动！",
          "未连接身份证读卡器!", "姓名不能为空：行号", "导入新数据时清空原数据库吗?",
          "EXCEL数据导出成功!", "浏览器组件异常！"})
        EXPECT_TRUE(text.contains(squeezed(QString::fromUtf8(message)))) << message;
}

// Every message box text written in the station's sources appears in the guide's table, so a new
// box cannot reach the operator unexplained. Placeholders and run-time parts split a text into the
// fixed pieces that must appear.
TEST(HelpGuide, ExplainsEveryMessageBoxInTheSources) {
    QFile guideFile(QStringLiteral(QV_SOURCE_DIR "/docs/guide/guide.md"));
    ASSERT_TRUE(guideFile.open(QIODevice::ReadOnly));
    const QString guide = squeezed(QString::fromUtf8(guideFile.readAll()));

    // prompter.information / warning / error / confirm ("caption", "text" ...
    const QRegularExpression call(QStringLiteral(
        R"re((?:information|warning|error|confirm)\(\s*(?:QStringLiteral\()?"[^"]*"\)?\s*,\s*)re"
        R"re((?:QStringLiteral\()?"((?:[^"\\]|\\.)+)")re"));
    int seen = 0;
    QDirIterator it(QStringLiteral(QV_SOURCE_DIR "/src"), {"*.cpp", "*.h"}, QDir::Files,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        const QString source = QString::fromUtf8(f.readAll());
        for (auto m = call.globalMatch(source); m.hasNext();) {
            const QString text = m.next().captured(1);
            for (const QString& piece : text.split(
                     QRegularExpression(QStringLiteral("%\\d+|\\\\n")), Qt::SkipEmptyParts)) {
                const QString fixed = squeezed(piece);
                if (fixed.isEmpty())
                    continue;
                ++seen;
                EXPECT_TRUE(guide.contains(fixed))
                    << "\"" << piece.toStdString() << "\" (" << path.toStdString()
                    << ") is not explained in docs/guide/guide.md";
            }
        }
    }
    EXPECT_GT(seen, 10) << "the source scan found hardly any boxes; has the prompter changed?";
}

// The guide's chapters and sections are the PDF's outline, in order, each leading to its page,
// and every contents entry is a link.
TEST(HelpPdf, HasAnOutlineOfItsHeadingsAndLinkedContents) {
    QFile guideFile(QStringLiteral(QV_SOURCE_DIR "/docs/guide/guide.md"));
    ASSERT_TRUE(guideFile.open(QIODevice::ReadOnly));
    QStringList headings;
    for (const QString& line : QString::fromUtf8(guideFile.readAll()).split('\n'))
        if (line.startsWith(QLatin1String("## ")) || line.startsWith(QLatin1String("### ")))
            headings << line.section(' ', 1).trimmed();
    ASSERT_GT(headings.size(), 10);

    QFile file(kPdf);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    EXPECT_EQ(bytes.count("/Subtype /Link"), headings.size());
    EXPECT_TRUE(bytes.contains("/PageMode /UseOutlines"));

    const QString pdftohtml = QStandardPaths::findExecutable("pdftohtml");
    if (pdftohtml.isEmpty())
        GTEST_SKIP() << "poppler-utils (pdftohtml) not installed";
    const QString xml = run(pdftohtml, {"-q", "-stdout", "-xml", "-i", kPdf});
    QStringList outline;
    QList<int> pages;
    static const QRegularExpression item(
        QStringLiteral(R"re(<item page="(\d+)">([^<]*)</item>)re"));
    for (auto it = item.globalMatch(xml); it.hasNext();) {
        const auto m = it.next();
        pages << m.captured(1).toInt();
        outline << m.captured(2).trimmed();
    }
    EXPECT_EQ(outline, headings);
    EXPECT_TRUE(std::is_sorted(pages.begin(), pages.end()));
    ASSERT_FALSE(pages.isEmpty());
    EXPECT_GT(pages.first(), 1) << "the first chapter follows the contents page";
}
