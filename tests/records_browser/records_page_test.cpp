#include "app/records_page.h"
#include "records/records_fixture.h"

#include <QApplication>
#include <QBuffer>
#include <QDateTimeEdit>
#include <QFontMetrics>
#include <QGroupBox>
#include <QHelpEvent>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTableView>
#include <QTextDocument>
#include <QTextEdit>
#include <QToolButton>
#include <QToolTip>
#include <QWheelEvent>

namespace qv::test {
namespace {

QByteArray bmp(int w, int h, QColor colour) {
    QImage image(w, h, QImage::Format_RGB888);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "BMP");
    return bytes;
}

class RecordsPageTest : public RecordsFixture {
protected:
    void SetUp() override {
        records = startRecords();
        ctx = std::make_unique<StationContext>(StationContext{prompter, clock, paths(), {}});
    }
    Database& db() { return records->connection(); }
    qint64 verified(const QString& name, const QDateTime& t, const QByteArray& live) {
        return db().append(QStringLiteral("students"),
                           {{QStringLiteral("name"), name},
                            {QStringLiteral("idsn"), QStringLiteral("110105199001010011")},
                            {QStringLiteral("signtime"), t},
                            {QStringLiteral("signres"), QStringLiteral("PASS")},
                            {QStringLiteral("score"), 0.9f},
                            {QStringLiteral("IdPhoto"), bmp(102, 126, Qt::darkCyan)},
                            {QStringLiteral("photo"), live}});
    }
    template <class T> T* child(RecordsPage& page, const char* name) {
        T* w = page.findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(w, nullptr) << name;
        return w;
    }
    int groupTop(RecordsPage& page) { return child<QGroupBox>(page, "GroupBox_db_photos")->y(); }

    std::unique_ptr<RecordsDatabase> records;
    std::unique_ptr<StationContext> ctx;
};

TEST_F(RecordsPageTest, ListingShowsTheLastRowWithItsPhotos) {
    verified(QStringLiteral("early"), QDateTime(QDate(2026, 3, 5), QTime(9, 0)),
             bmp(640, 480, Qt::gray));
    verified(QStringLiteral("late"), QDateTime(QDate(2026, 3, 5), QTime(9, 30)),
             bmp(480, 640, Qt::gray));
    RecordsPage page(*ctx, db());
    int counted = 0;
    page.setRefreshCounters([&] { ++counted; });
    page.resize(1200, 740);
    page.enterBrowseState(); // 10:00: no afternoon yet
    EXPECT_EQ(counted, 1);
    EXPECT_FALSE(child<QToolButton>(page, "SpeedButton_Hist_Afternoon")->isEnabled());
    EXPECT_EQ(child<QDateTimeEdit>(page, "DateTimePicker_Hist_SearchStart")->dateTime(),
              QDateTime(QDate(2026, 3, 5), QTime(0, 0)));

    QTableView* grid = child<QTableView>(page, "RzDBGrid_Students");
    EXPECT_EQ(grid->currentIndex().row(), 1);
    page.show();
    grid->resize(2080, 600); // twice the shares; the result column keeps its minimum
    EXPECT_EQ(grid->columnWidth(ColAddress), 560);
    EXPECT_EQ(grid->columnWidth(ColSignRes), 85);
    EXPECT_EQ(grid->model()->headerData(ColSignRes, Qt::Horizontal).toString(),
              QStringLiteral("核验结果"));
    auto* text = child<QTextEdit>(page, "RichEdit_Detail");
    EXPECT_TRUE(text->toPlainText().startsWith(QStringLiteral("姓名：late；")));
    EXPECT_EQ(text->height(), 256); // 8 lines
    EXPECT_EQ(groupTop(page), 294);
    EXPECT_EQ(child<QLabel>(page, "Image_db_Person")->width(), 94);
    EXPECT_EQ(child<QLabel>(page, "Label_db_person")->x(), 137);
    EXPECT_FALSE(child<QLabel>(page, "Image_db_idcard")->pixmap().isNull());

    // Moving up shows the other row; its wide photo is capped.
    grid->setCurrentIndex(grid->model()->index(0, 0));
    EXPECT_EQ(child<QLabel>(page, "Image_db_Person")->width(), 165);
    EXPECT_EQ(child<QFrame>(page, "Shape_DB_Person_Photo")->width(), 171);

    // A search without rows: the pane rests, export and clear go off.
    child<QLineEdit>(page, "Edit_Hist_search_idsn")->setText(QStringLiteral("110105200002290011"));
    child<QPushButton>(page, "RzBitBtn_Hist_Search_Idsn")->click();
    EXPECT_EQ(groupTop(page), 280);
    EXPECT_TRUE(text->toPlainText().isEmpty());
    EXPECT_TRUE(child<QLabel>(page, "Image_db_Person")->pixmap().isNull());
    EXPECT_FALSE(child<QPushButton>(page, "RzBitBtn_Hist_ExportExcel")->isEnabled());
    EXPECT_FALSE(child<QPushButton>(page, "RzBitBtn_Hist_DropData")->isEnabled());
    EXPECT_TRUE(child<QPushButton>(page, "RzBitBtn_ImportExcel")->isEnabled());
    EXPECT_EQ(child<QLabel>(page, "Label_Hist_stastics")->text(),
              QStringLiteral("<<--- 核验表格人次小计：0"));

    // The afternoon preset in the morning gives a period that ends before it starts.
    clock.set(QDateTime(QDate(2026, 3, 5), QTime(12, 30)));
    page.enterBrowseState();
    auto* afternoon = child<QToolButton>(page, "SpeedButton_Hist_Afternoon");
    EXPECT_TRUE(afternoon->isEnabled());
    clock.set(QDateTime(QDate(2026, 3, 6), QTime(8, 0)));
    afternoon->click();
    EXPECT_TRUE(afternoon->isChecked());
    prompter.clear();
    child<QPushButton>(page, "RzBitBtn_Hist_Search_Period")->click();
    EXPECT_EQ(prompter.texts(), QStringList{QStringLiteral("查询的时间条件有误！")});
    EXPECT_EQ(grid->model()->rowCount(), 2);
    // An operator change raises the preset.
    auto* start = child<QDateTimeEdit>(page, "DateTimePicker_Hist_SearchStart");
    start->setDateTime(start->dateTime().addDays(-1));
    EXPECT_FALSE(afternoon->isChecked());
}

TEST_F(RecordsPageTest, ClearCommandEmptiesThePage) {
    verified(QStringLiteral("a"), QDateTime(QDate(2026, 3, 5), QTime(9, 0)),
             bmp(480, 640, Qt::gray));
    RecordsPage page(*ctx, db());
    page.setClearCommand([&] { records->clearAllRecords([&] { page.relistAfterClear(); }); });
    page.ShowAllRecords();
    EXPECT_EQ(groupTop(page), 294);
    // Behind the box that says the rows are gone, none of them is still shown.
    QString detailBehindBox = QStringLiteral("not shown");
    int groupTopBehindBox = -1;
    prompter.onShow = [&](const PromptRequest& r) {
        if (r.text == QStringLiteral("核验数据已全部删除！")) {
            detailBehindBox = child<QTextEdit>(page, "RichEdit_Detail")->toPlainText();
            groupTopBehindBox = groupTop(page);
        }
    };

    prompter.answerNext(PromptButton::No);
    child<QPushButton>(page, "RzBitBtn_Hist_DropData")->click();
    EXPECT_EQ(page.browser().listing().size(), 1);
    EXPECT_EQ(groupTop(page), 294);

    prompter.answerNext(PromptButton::Yes);
    child<QPushButton>(page, "RzBitBtn_Hist_DropData")->click();
    EXPECT_EQ(page.browser().listing().size(), 0);
    EXPECT_EQ(groupTop(page), 280);
    EXPECT_TRUE(child<QTextEdit>(page, "RichEdit_Detail")->toPlainText().isEmpty());
    EXPECT_TRUE(detailBehindBox.isEmpty()) << detailBehindBox.toStdString();
    EXPECT_EQ(groupTopBehindBox, 280);
    for (const char* name :
         {"RzBitBtn_Hist_ExportExcel", "RzBitBtn_Hist_Search_Period", "RzBitBtn_Hist_Search_Idsn",
          "RzBitBtn_Hist_ShowAll", "RzBitBtn_Hist_DropData"})
        EXPECT_FALSE(child<QPushButton>(page, name)->isEnabled()) << name;
    EXPECT_TRUE(child<QPushButton>(page, "RzBitBtn_DownTemplate")->isEnabled());
}

// The widest texts the grid holds, measured in the grid's own font against the cells the page
// gives them at the station's default size; a text too long for any column (an address) ends
// in an ellipsis and shows whole as a tool tip.
TEST_F(RecordsPageTest, WidestGridTextsFitTheirColumnsAtTheDefaultSize) {
    const QString address = QStringLiteral("内蒙古自治区呼和浩特市赛罕区大学东街二百三十五号"
                                           "内蒙古师范大学家属院十二号楼三单元五零二室");
    db().append(QStringLiteral("students"),
                {{QStringLiteral("name"), QStringLiteral("欧阳娜娜")},
                 {QStringLiteral("gender"), QStringLiteral("女")},
                 {QStringLiteral("idsn"), QStringLiteral("11010519620501123X")},
                 {QStringLiteral("signtime"), QDateTime(QDate(2026, 12, 28), QTime(20, 58, 58))},
                 {QStringLiteral("signres"), QStringLiteral("FAIL")},
                 {QStringLiteral("mobile"), QStringLiteral("13988888888")},
                 {QStringLiteral("address"), address},
                 {QStringLiteral("signstart"), QDateTime(QDate(2026, 12, 28), QTime(8, 0))},
                 {QStringLiteral("signstop"), QDateTime(QDate(2026, 12, 28), QTime(20, 0))}});
    RecordsPage page(*ctx, db());
    page.resize(1200, 754); // the records page of a 1200 x 780 window
    page.show();
    page.ShowAllRecords();
    QApplication::processEvents();
    QTableView* grid = page.grid();
    const QFontMetrics metrics(grid->font());
    for (int c : {ColName, ColGender, ColIdsn, ColSignTime, ColSignRes, ColMobile, ColSignStart,
                  ColSignStop}) {
        const QModelIndex cell = grid->model()->index(0, c);
        const QString text = cell.data().toString();
        ASSERT_FALSE(text.isEmpty()) << c;
        EXPECT_LE(metrics.horizontalAdvance(text),
                  grid->visualRect(cell).width() - 2 * kGridCentredTextMargin)
            << text.toStdString() << " in column " << c << " of " << grid->columnWidth(c);
    }

    auto tipAt = [&](int column) {
        const QModelIndex cell = grid->model()->index(0, column);
        grid->scrollTo(cell);
        const QPoint at = grid->visualRect(cell).center();
        QHelpEvent help(QEvent::ToolTip, at, grid->viewport()->mapToGlobal(at));
        QApplication::sendEvent(grid->viewport(), &help);
        return QToolTip::isVisible() ? QToolTip::text() : QString();
    };
    EXPECT_NE(tipAt(ColIdsn), QStringLiteral("11010519620501123X")); // whole: no tip
    EXPECT_EQ(tipAt(ColAddress), address);
    QToolTip::hideText();

    // The detail pane wraps the long address instead of cutting it. At the smallest window its
    // ten lines and more do not fit above the controls: those keep to the column's foot and the
    // text scrolls, every line of it reachable and none under the scroll bar.
    auto* text = child<QTextEdit>(page, "RichEdit_Detail");
    ASSERT_TRUE(text->toPlainText().contains(address));
    EXPECT_LE(text->document()->size().width(), text->viewport()->width());
    auto* bar = text->verticalScrollBar();
    EXPECT_TRUE(bar->isVisible());
    EXPECT_GE(bar->maximum() + text->viewport()->height(), int(text->document()->size().height()));
    auto* group = child<QGroupBox>(page, "GroupBox_db_photos");
    EXPECT_EQ(group->y(), text->y() + text->height());
    EXPECT_EQ(group->geometry().bottom(), page.height() - 1);

    // With room for it the pane takes its designed height again.
    page.resize(1264, 1000);
    QApplication::processEvents();
    EXPECT_GT(text->height(), 312); // 10 lines and the wrapped ones
    EXPECT_EQ(groupTop(page), text->height() + 38);
    EXPECT_FALSE(bar->isVisible());
}

// Turning the wheel over the column must not change the period of a picker that merely comes
// under the pointer; a picker the operator clicked into takes it.
TEST_F(RecordsPageTest, PickersTakeTheWheelOnlyWithTheFocus) {
    RecordsPage page(*ctx, db());
    page.resize(1200, 400);
    page.show();
    page.activateWindow();
    QApplication::processEvents();
    auto* picker = child<QDateTimeEdit>(page, "DateTimePicker_Hist_SearchStart");
    const QDateTime before = picker->dateTime();
    // A wheel would otherwise hand it the focus on the way in.
    EXPECT_NE(picker->focusPolicy() & Qt::WheelFocus, Qt::WheelFocus);

    auto turn = [&] {
        const QPointF at(picker->width() / 2.0, picker->height() / 2.0);
        QWheelEvent wheel(at, picker->mapToGlobal(at), QPoint(), QPoint(0, 120), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(picker, &wheel);
        return wheel.isAccepted();
    };
    EXPECT_FALSE(turn()); // left to the column
    EXPECT_EQ(picker->dateTime(), before);

    picker->setFocus(Qt::MouseFocusReason);
    QApplication::processEvents();
    ASSERT_TRUE(picker->hasFocus());
    EXPECT_TRUE(turn());
    EXPECT_NE(picker->dateTime(), before);
}

TEST_F(RecordsPageTest, DatabaseFaultIsReportedAndLeavesNoRows) {
    verified(QStringLiteral("a"), QDateTime(QDate(2026, 3, 5), QTime(9, 0)), QByteArray());
    RecordsPage page(*ctx, db());
    page.ShowAllRecords();
    ASSERT_EQ(page.grid()->model()->rowCount(), 1);
    db().close();
    page.ShowAllRecords();
    ASSERT_EQ(prompter.shown.size(), 1);
    EXPECT_EQ(prompter.shown[0].caption, QStringLiteral("错误"));
    EXPECT_EQ(page.grid()->model()->rowCount(), 0);
}

} // namespace
} // namespace qv::test
