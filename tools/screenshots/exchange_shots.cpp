// Screenshots of the records page's spreadsheet operations, taken with ImageMagick's `import`
// of the whole screen: an export held at a row ("计数 n"), and the import's first faulty-row
// box. Run under Xvfb with a window manager: tools/screenshot-exchange.sh.
#include "app/application.h"
#include "app/records_page.h"
#include "app/widget_prompter.h"
#include "exchange/xlsx_writer.h"
#include "fixture_rows.h"

#include <QApplication>
#include <QDir>
#include <QMessageBox>
#include <QProcess>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

using namespace qv;

namespace {

class Files final : public FileChooser {
public:
    QString save, open;
    QString saveFileName(const QString&, const QString&, const QString&, const QString&) override {
        return save;
    }
    QString openFileName(const QString&, const QString&, const QString&) override { return open; }
};

void shoot(const QString& file) {
    QApplication::processEvents();
    QThread::msleep(400);
    QApplication::processEvents();
    QProcess::execute(QStringLiteral("import"),
                      {QStringLiteral("-window"), QStringLiteral("root"), file});
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    setUpApplication(app); // the station's own texts and fonts: "确定", not "OK"
    const QString outDir = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(".");
    QTemporaryDir work;
    WidgetPrompter prompter;
    SystemClock clock;
    const StationPaths paths{work.path(), QStringLiteral("quorvant"), work.path()};
    fixture::QuietPrompter quiet;
    RecordsDatabase records(quiet, clock, paths, DatabaseKey::builtIn(), QStringLiteral("SHOTS"));
    if (!records.OpenRecordsDatabase())
        return 1;
    fixture::fillStudents(records.connection(), 3000, QDateTime(QDate(2026, 3, 5), QTime(17, 0)),
                          {80, 100});

    StationContext ctx{prompter, clock, paths, {}};
    QWidget window;
    window.setWindowTitle(QStringLiteral("人证合一 核验系统"));
    auto* page = new RecordsPage(ctx, records.connection(), &window);
    prompter.setMainWindow(&window);
    Files files;
    page->setFileChooser(&files);
    window.resize(1264, 920);
    page->resize(window.size());
    window.show();
    page->enterBrowseState();

    // The export, held at row 1234 while the screen is taken.
    QSemaphore reached, resume;
    page->setExportRowHook([&](int n) {
        if (n == 1234) {
            reached.release();
            resume.acquire();
        }
    });
    files.save = work.filePath(QStringLiteral("export.xlsx"));
    QTimer::singleShot(500, [&] { page->RzBitBtn_Hist_ExportExcelClick(); });
    QObject::connect(page, &RecordsPage::exportFinished, [&] {
        // The import of a roster with an empty row: its first warning box on screen.
        QTimer::singleShot(300, [&] {
            files.open = work.filePath(QStringLiteral("名单.xlsx"));
            ResultWorkbook roster(files.open, {QStringLiteral("姓名"), QStringLiteral("身份证"),
                                               QStringLiteral("电话"), QStringLiteral("核验开启"),
                                               QStringLiteral("核验截止"), QStringLiteral("备注")});
            roster.addRow(
                {QStringLiteral("张三"), QStringLiteral("110105194912310021"), {}, {}, {}, {}});
            roster.addRow({{}, {}, QStringLiteral("13800138000"), {}, {}, {}});
            roster.addRow({QStringLiteral("李四"),
                           QStringLiteral("110105194912310021"),
                           {},
                           QStringLiteral("明天上午"),
                           {},
                           {}});
            roster.finish();
            bool shot = false;
            QTimer boxes;
            boxes.setInterval(700);
            QObject::connect(&boxes, &QTimer::timeout, [&] {
                auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
                if (!box)
                    return;
                if (!shot) {
                    shoot(outDir + QStringLiteral("/import-fault.png"));
                    shot = true;
                }
                box->done(QMessageBox::Ok);
            });
            boxes.start();
            page->RzBitBtn_ImportExcelClick();
            QTimer::singleShot(300, &app, &QApplication::quit);
        });
    });
    QTimer wait;
    wait.setInterval(100);
    QObject::connect(&wait, &QTimer::timeout, [&] {
        if (!reached.tryAcquire())
            return;
        wait.stop();
        QTimer::singleShot(300, [&] {
            shoot(outDir + QStringLiteral("/export-running.png"));
            page->RzBitBtn_Hist_ExportAbortClick();
            resume.release();
            // The "stopped" box that follows is dismissed.
            QTimer::singleShot(800, [&] {
                if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()))
                    box->done(QMessageBox::Ok);
            });
        });
    });
    wait.start();
    return app.exec();
}
