/*
 * Shows stored check records: a sortable grid on the left and, on the right, a fixed-width column
 * with the chosen record's text and photos above the scope, period, search, clear and spreadsheet
 * controls. RecordsTableModel reads the RecordsBrowser's listing directly. Every relist passes
 * through showListing, which resets the model, refreshes statistics and buttons, and makes the
 * last row current; through currentRowChanged that fills the detail pane. Imports and exports run
 * as ThreadTasks, and a 40 ms timer copies their row counter into the statistics label. While
 * either task runs, applyButtons leaves the button states to setExportButtons. placeDetailPane
 * fits text and controls into the column's height and runs again on each column resize caught by
 * eventFilter.
 */
#include "records_page.h"

#include "core/errors.h"
#include "core/guarded_connect.h"
#include "core/logging.h"
#include "core/task.h"
#include "exchange/result_export.h"
#include "file_dialogs.h"
#include "fonts.h"
#include "records/detail.h"

#include <QAbstractTableModel>
#include <QApplication>
#include <QButtonGroup>
#include <QDateTimeEdit>
#include <QEvent>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QHelpEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QTableView>
#include <QTextBlock>
#include <QTextBlockFormat>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QTextLayout>
#include <QTimer>
#include <QToolButton>
#include <QToolTip>
#include <QWheelEvent>
#include <utility>

namespace qv {

namespace {

// Fixed pixel height of every grid row; set as the minimum and default section size, and set again
// after each reload, sort and width change.
constexpr int kRowHeight = 30;
// Width of the detail text widget and its normal wrap width; placeDetailPane narrows the wrap by a
// scroll bar's width when the text scrolls.
constexpr int kDetailTextWidth = 285;
// Alternating row backgrounds; see the BackgroundRole case for which model rows get which.
const QColor kOddRow(253, 253, 253);
const QColor kEvenRow(248, 248, 248);
// Background the delegate gives the whole current or selected row.
const QColor kCurrentRow(192, 220, 192);
// Colour of the result column when the stored result is exactly "PASS"; every other value,
// including an empty one, takes kFail.
const QColor kPass(0, 128, 0);
const QColor kFail(255, 0, 0);

// Every font on this page is made here; the number is passed to stationFont unchanged.
QFont pixelFont(int pixels) {
    return stationFont(pixels);
}

// Blue and Navy map to their own colours; Grey falls through to the grey returned after the
// switch.
QColor titleColour(TitleColour c) {
    switch (c) {
    case TitleColour::Blue:
        return QColor(0, 0, 255);
    case TitleColour::Navy:
        return QColor(0, 0, 128);
    case TitleColour::Grey:
        break;
    }
    return QColor(109, 109, 109); // the system's grey text
}

// Current row and selection take the pale green; the result keeps its colour there. Texts sit
// in the whole cell as the grid was designed for, not inside the style's wider margins, and a
// text that is cut anyway ends in an ellipsis and shows whole in a tool tip.
class RecordsDelegate final : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    // The style draws background, check and decoration with the text removed, and then the text is
    // drawn by hand into textRoom. It is clipped to the cell and cut at the right with an ellipsis
    // to fit the room's width, so it never runs into the next cell.
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override {
        QStyleOptionViewItem opt = option;
        initStyleOption(&opt, index);
        const QString text = opt.text;
        opt.text.clear();
        const QWidget* view = opt.widget;
        // A delegate painting outside a view falls back to the application's style.
        QStyle* style = view ? view->style() : QApplication::style();
        style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, view);
        // Computed after initStyleOption so the cell's alignment, and with it the margin, is
        // known.
        const QRect room = textRoom(opt);
        painter->save();
        painter->setClipRect(opt.rect);
        painter->setFont(opt.font);
        painter->setPen(opt.palette.color(QPalette::Text));
        painter->drawText(room, int(opt.displayAlignment),
                          opt.fontMetrics.elidedText(text, Qt::ElideRight, room.width()));
        painter->restore();
    }

    // Handles only tool tips. The whole text is shown only when it is wider than the room paint
    // gives it, that is, exactly when paint cut it. Returning true keeps the base delegate from
    // showing its own tip as well.
    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override {
        if (event->type() != QEvent::ToolTip)
            return QStyledItemDelegate::helpEvent(event, view, option, index);
        QStyleOptionViewItem opt = option;
        initStyleOption(&opt, index);
        if (opt.fontMetrics.horizontalAdvance(opt.text) > textRoom(opt).width())
            QToolTip::showText(event->globalPos(), opt.text, view, opt.rect);
        else
            QToolTip::hideText();
        return true;
    }

protected:
    // A cell counts as current when its row is the view's current row, so every cell of that row
    // turns green, not just the focused one. Clearing State_Selected stops the style painting its
    // own highlight and makes the text use the palette's Text colour, which carries the model's
    // foreground, so results stay green or red. Clearing State_HasFocus drops the focus rectangle.
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
        QStyledItemDelegate::initStyleOption(option, index);
        // The delegate is created with the grid as parent; on any other parent this is null and
        // only the selection state counts.
        const auto* view = qobject_cast<const QTableView*>(parent());
        const bool current = view && view->currentIndex().row() == index.row();
        if (current || option->state & QStyle::State_Selected) {
            option->backgroundBrush = kCurrentRow;
            option->state &= ~QStyle::State_Selected;
        }
        option->state &= ~QStyle::State_HasFocus;
    }

private:
    // Both sides are trimmed by the same margin; centred columns take kGridCentredTextMargin, all
    // others kGridLeftTextMargin.
    static QRect textRoom(const QStyleOptionViewItem& opt) {
        const int margin = (opt.displayAlignment & Qt::AlignHCenter) ? kGridCentredTextMargin
                                                                     : kGridLeftTextMargin;
        return opt.rect.adjusted(margin, 0, -margin, 0);
    }
};

// A wheel turned over the column must not change the period of a picker that merely comes
// under the pointer. It takes the wheel only while it has the focus.
class PeriodPicker final : public QDateTimeEdit {
public:
    explicit PeriodPicker(QWidget* parent) : QDateTimeEdit(parent) {
        // StrongFocus takes focus from tab and click but not from the wheel, so turning the wheel
        // cannot first focus the picker and then change it.
        setFocusPolicy(Qt::StrongFocus);
    }

protected:
    void wheelEvent(QWheelEvent* event) override {
        if (!hasFocus()) {
            // An ignored wheel event goes on to the parent widget instead.
            event->ignore();
            return;
        }
        QDateTimeEdit::wheelEvent(event);
    }
};

// Lines of the text as laid out in the area's width.
int shownLines(QTextDocument* doc) {
    // Asking for the size forces every block to be laid out, so lineCount below reflects the
    // current wrap width.
    doc->size(); // lays the whole text out
    int lines = 0;
    for (QTextBlock b = doc->begin(); b.isValid(); b = b.next())
        lines += std::max(1, b.layout() ? b.layout()->lineCount() : 1);
    return lines;
}

} // namespace

// The grid's rows: the browser's listing as fetched, no photos.
class RecordsTableModel final : public QAbstractTableModel {
public:
    // Keeps only a reference to the browser and copies nothing; every call reads the listing as
    // the browser holds it at that moment.
    RecordsTableModel(const RecordsBrowser& browser, QObject* parent)
        : QAbstractTableModel(parent), browser_(browser) {}

    // The browser has already replaced its rows; the empty reset pair only makes the view query
    // everything again.
    void reload() {
        beginResetModel();
        endResetModel();
    }
    // Sort marks and title styles live in the browser, so all titles are asked for again.
    void titlesChanged() { emit headerDataChanged(Qt::Horizontal, 0, GridColumnCount - 1); }
    // Repaints only the old and new row headers so the marker moves. A -1 or a row beyond the
    // current count, e.g. the old current after a shorter relist, is skipped.
    void setCurrentRow(int row) {
        const int old = current_;
        current_ = row;
        for (int r : {old, row})
            if (r >= 0 && r < rowCount())
                emit headerDataChanged(Qt::Vertical, r, r);
    }

    int rowCount(const QModelIndex& parent = {}) const override {
        // A flat table: any valid parent has no children.
        return parent.isValid() ? 0 : browser_.listing().size();
    }
    int columnCount(const QModelIndex& parent = {}) const override {
        return parent.isValid() ? 0 : GridColumnCount;
    }
    QVariant data(const QModelIndex& index, int role) const override {
        // Guards against a view asking for a row the last reload removed.
        if (!index.isValid() || index.row() >= rowCount())
            return {};
        switch (role) {
        case Qt::DisplayRole:
            return browser_.listing().text(index.row(), index.column());
        case Qt::TextAlignmentRole:
            return gridColumns()[static_cast<size_t>(index.column())].centred
                       ? int(Qt::AlignCenter)
                       : int(Qt::AlignLeft | Qt::AlignVCenter);
        case Qt::BackgroundRole:
            // Model row 0 shows record 1, so the odd-numbered records get kOddRow.
            return index.row() % 2 == 0 ? kOddRow : kEvenRow; // record numbers count from 1
        case Qt::ForegroundRole:
            if (index.column() == ColSignRes)
                return browser_.listing().at(index.row()).signres == QStringLiteral("PASS") ? kPass
                                                                                            : kFail;
            return {};
        default:
            return {};
        }
    }
    // The row header shows nothing except the marker on the current row.
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override {
        if (orientation == Qt::Vertical) {
            if (role == Qt::DisplayRole)
                return section == current_ ? QStringLiteral("▶") : QString();
            return {};
        }
        if (section < 0 || section >= GridColumnCount)
            return {};
        // Bold, italic and colour of each title come from the browser, so a sort can restyle the
        // sorted column's title.
        const TitleStyle& style = browser_.titleStyle(section);
        switch (role) {
        case Qt::DisplayRole:
            return QString::fromUtf8(gridColumns()[static_cast<size_t>(section)].title);
        case Qt::TextAlignmentRole:
            return int(Qt::AlignCenter);
        case Qt::FontRole: {
            QFont f = pixelFont(16);
            f.setBold(style.bold);
            f.setItalic(style.italic);
            return f;
        }
        case Qt::ForegroundRole:
            return titleColour(style.colour);
        default:
            return {};
        }
    }

private:
    const RecordsBrowser& browser_;
    int current_ = -1;
};

// ownFiles_ must exist before setFileChooser(nullptr), which selects it and builds exchange_ on
// it. The grid takes all spare width (stretch 1) beside the fixed-width column.
RecordsPage::RecordsPage(StationContext& ctx, Database& db, QWidget* parent)
    : QWidget(parent), ctx_(ctx), db_(db), browser_(db, ctx.prompter) {
    setObjectName(QStringLiteral("TabSheet_Records"));
    ownFiles_ = std::make_unique<WidgetFileChooser>(this);
    setFileChooser(nullptr);
    exportTimer_ = new QTimer(this);
    // Progress is polled every 40 ms from exportProgress_ instead of repainting the label on every
    // row the task reports.
    exportTimer_->setInterval(40);
    connectGuarded(exportTimer_, &QTimer::timeout, this, ctx.prompter,
                   &RecordsPage::showExportProgress);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    buildGrid();
    layout->addWidget(grid_, 1);

    // The column takes the page's whole height; the detail pane and the controls are placed in
    // it by placeDetailPane(), so nothing in it needs scrolling at the smallest window.
    layout->addWidget(buildColumn());
}

RecordsPage::~RecordsPage() {
    // Disconnecting first keeps the task's finished signal from reaching importRead or exportDone
    // on a page that is being destroyed.
    if (importTask_) {
        disconnect(importTask_, nullptr, this, nullptr);
        delete importTask_; // asks it to stop and waits; nothing was written
        importTask_ = nullptr;
    }
    if (exportTask_) {
        // Closing mid-export: the export stops after its row and writes nothing.
        disconnect(exportTask_, nullptr, this, nullptr);
        delete exportTask_; // asks it to stop and waits
        exportTask_ = nullptr;
    }
}

// Read-only, one whole row at a time, fixed row heights. The widths here are the designed ones
// until the first resize hands them to applyColumnWidths.
void RecordsPage::buildGrid() {
    grid_ = new QTableView(this);
    grid_->setObjectName(QStringLiteral("RzDBGrid_Students"));
    model_ = new RecordsTableModel(browser_, grid_);
    grid_->setModel(model_);
    grid_->setItemDelegate(new RecordsDelegate(grid_));
    grid_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    grid_->setSelectionBehavior(QAbstractItemView::SelectRows);
    grid_->setSelectionMode(QAbstractItemView::SingleSelection);
    grid_->setShowGrid(true);
    grid_->setWordWrap(false);
    grid_->setFont(pixelFont(16));
    grid_->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);

    QHeaderView* rows = grid_->verticalHeader();
    rows->setSectionResizeMode(QHeaderView::Fixed);
    rows->setMinimumSectionSize(kRowHeight);
    rows->setDefaultSectionSize(kRowHeight);
    // Narrow row header: only wide enough for the current-row marker.
    rows->setFixedWidth(16);
    rows->setDefaultAlignment(Qt::AlignCenter);

    QHeaderView* titles = grid_->horizontalHeader();
    // Title clicks go to titleClicked, which asks the browser to sort.
    titles->setSectionsClickable(true);
    titles->setHighlightSections(false);
    titles->setFont(pixelFont(16));
    titles->setDefaultAlignment(Qt::AlignCenter);
    titles->setStretchLastSection(false);
    for (int c = 0; c < GridColumnCount; ++c)
        grid_->setColumnWidth(c, gridColumns()[static_cast<size_t>(c)].width);
    connectGuarded(titles, &QHeaderView::sectionClicked, this, ctx_.prompter,
                   &RecordsPage::titleClicked);
    // The window's resize reaches the grid only after its layout ran; widths follow from here.
    grid_->installEventFilter(this);

    // The current row drives both the header marker and the detail pane; an invalid current, as
    // after a reset, only clears the marker and leaves the pane as it was.
    connectGuarded(grid_->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
                   ctx_.prompter, [this](const QModelIndex& current, const QModelIndex&) {
                       model_->setCurrentRow(current.isValid() ? current.row() : -1);
                       if (current.isValid())
                           ShowRecordDetail(current.row());
                   });
}

// Everything in the column is placed by absolute geometry within its fixed 300 pixels; its resizes
// reach eventFilter and so placeDetailPane.
QWidget* RecordsPage::buildColumn() {
    column_ = new QWidget(this);
    column_->setObjectName(QStringLiteral("Panel_Records_Detail"));
    column_->setFixedWidth(300);
    column_->installEventFilter(this);

    auto* heading = new QLabel(QStringLiteral("人员核验信息："), column_);
    heading->setObjectName(QStringLiteral("Label1"));
    heading->setFont(pixelFont(19));
    heading->setStyleSheet(QStringLiteral("color: grey"));
    heading->setGeometry(8, 6, 285, 28);

    detail_ = new QTextEdit(column_);
    detail_->setObjectName(QStringLiteral("RichEdit_Detail"));
    detail_->setReadOnly(true);
    // A long line (an address, a remark) wraps; the pane's height counts the lines it shows.
    detail_->setLineWrapMode(QTextEdit::FixedPixelWidth);
    // A fixed pixel wrap width keeps the line count independent of the widget's own width, which
    // placeDetailPane changes only in height.
    detail_->setLineWrapColumnOrWidth(kDetailTextWidth);
    // A run with no break point, such as a long number, is broken anywhere rather than left
    // running past the edge.
    detail_->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    detail_->setFrameShape(QFrame::NoFrame);
    // Only when the window is too short for all its lines does the text scroll.
    detail_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    detail_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Named, so that the transparency stays on the pane and off its menus and scroll bar.
    detail_->setStyleSheet(
        QStringLiteral("QTextEdit#RichEdit_Detail { background: transparent; }"));
    // The station's own menu answers over the text, not the text's copy menu.
    detail_->setContextMenuPolicy(Qt::NoContextMenu);
    detail_->setFont(pixelFont(16));
    // The designed height here is replaced by ShowRecordDetail and placeDetailPane once a record
    // is shown.
    detail_->setGeometry(8, kDetailTextTop, kDetailTextWidth, kDetailDesignTextHeight);

    photos_ = new QGroupBox(column_);
    photos_->setObjectName(QStringLiteral("GroupBox_db_photos"));
    photos_->setFlat(true);
    photos_->setStyleSheet(QStringLiteral("QGroupBox#GroupBox_db_photos { border: none; }"));

    auto* cardLabel = new QLabel(QStringLiteral("身份证照片"), photos_);
    cardLabel->setObjectName(QStringLiteral("Label2"));
    cardLabel->move(18, 4);
    auto* cardFrame = new QFrame(photos_);
    cardFrame->setObjectName(QStringLiteral("Shape_DB_IdCard_Photo"));
    cardFrame->setStyleSheet(QStringLiteral("border: 1px dotted silver"));
    cardFrame->setGeometry(6, 30, 108, 132);
    cardImage_ = new QLabel(photos_);
    cardImage_->setObjectName(QStringLiteral("Image_db_idcard"));
    cardImage_->setGeometry(9, 33, 102, 126);
    cardImage_->setAlignment(Qt::AlignLeft | Qt::AlignTop);

    personLabel_ = new QLabel(QStringLiteral("现场照片"), photos_);
    personLabel_->setObjectName(QStringLiteral("Label_db_person"));
    personLabel_->move(145, 4);
    personFrame_ = new QFrame(photos_);
    personFrame_->setObjectName(QStringLiteral("Shape_DB_Person_Photo"));
    personFrame_->setStyleSheet(QStringLiteral("border: 1px dotted silver"));
    // The frame is 3 pixels wider than the image on each side; ShowRecordDetail resizes both to
    // the shown photo's geometry.
    personFrame_->setGeometry(123, 30, kLivePhotoMaxWidth + 6, 132);
    personImage_ = new QLabel(photos_);
    personImage_->setObjectName(QStringLiteral("Image_db_Person"));
    personImage_->setGeometry(126, 33, kLivePhotoMaxWidth, kLivePhotoHeight);
    // The live photo is stretched to the label, whose width ShowRecordDetail sets from the photo's
    // proportions.
    personImage_->setScaledContents(true);

    buildControls(photos_);
    // Starts at the designed top; placeDetailPane moves it as records are shown and the window is
    // resized.
    photos_->setGeometry(2, kDetailDesignGroupTop, 296, kControlsBottom);
    return column_;
}

void RecordsPage::buildControls(QGroupBox* group) {
    auto* scopeBox = new QGroupBox(group);
    scopeBox->setObjectName(QStringLiteral("RadioGroup_Hist_scope"));
    scopeBox->setGeometry(4, 166, 288, 32);
    auto* scopeRow = new QHBoxLayout(scopeBox);
    // Six choices share the row: no room to spare between them.
    scopeRow->setContentsMargins(4, 2, 0, 2);
    scopeRow->setSpacing(0);
    // Button ids 0 to 5 follow the order below; searchPeriod casts the checked id to Scope and
    // showListing checks the button whose id is listedScope, so the order must follow the Scope
    // values.
    scope_ = new QButtonGroup(this);
    // The last: results the operator decided about after a refusal.
    const char* scopes[] = {"全部", "未验", "核验", "通过", "失败", "人工"};
    for (int i = 0; i < 6; ++i) {
        auto* radio = new QRadioButton(QString::fromUtf8(scopes[i]), scopeBox);
        radio->setObjectName(QStringLiteral("RadioGroup_Hist_scope_%1").arg(i));
        scope_->addButton(radio, i);
        scopeRow->addWidget(radio);
    }
    // The first scope is checked until a listing reports another.
    scope_->button(0)->setChecked(true);

    auto picker = [&](const char* name, const char* label, int top) {
        auto* caption = new QLabel(QString::fromUtf8(label), group);
        caption->setGeometry(8, top, 80, 28);
        auto* edit = new PeriodPicker(group);
        edit->setObjectName(QString::fromLatin1(name));
        edit->setDisplayFormat(QStringLiteral("yyyy-MM-dd  HH:mm"));
        edit->setCalendarPopup(true);
        edit->setGeometry(88, top, 200, 28);
        return edit;
    };
    start_ = picker("DateTimePicker_Hist_SearchStart", "起始时间：", 202);
    end_ = picker("DateTimePicker_Hist_SearchEnd", "截止时间：", 234);
    const QDateTime now = ctx_.clock.now();
    // Both ends start at the current minute with the seconds dropped, so the period is empty until
    // a preset or the operator sets it.
    startValue_ = endValue_ = QDateTime(now.date(), QTime(now.time().hour(), now.time().minute()));
    start_->setDateTime(startValue_);
    end_->setDateTime(endValue_);
    // A hand-made change stores the value and raises every preset, since the period no longer
    // matches one; filling_ suppresses this while fillPreset writes the pickers.
    connectGuarded(start_, &QDateTimeEdit::dateTimeChanged, this, ctx_.prompter,
                   [this](const QDateTime& t) {
                       if (filling_)
                           return;
                       startValue_ = t;
                       raisePresets();
                   });
    connectGuarded(end_, &QDateTimeEdit::dateTimeChanged, this, ctx_.prompter,
                   [this](const QDateTime& t) {
                       if (filling_)
                           return;
                       endValue_ = t;
                       raisePresets();
                   });

    // At most one down, all may be up.
    presets_ = new QButtonGroup(this);
    // Exclusivity is kept by the click handler instead, so a pressed preset can also be raised by
    // clicking it again.
    presets_->setExclusive(false);
    const struct {
        const char* name;
        const char* caption;
        Preset preset;
    } presets[] = {{"SpeedButton_Hist_Today", "今天", Preset::Today},
                   {"SpeedButton_Hist_Morning", "上午", Preset::Morning},
                   {"SpeedButton_Hist_Afternoon", "下午", Preset::Afternoon}};
    int left = 88;
    for (const auto& p : presets) {
        auto* b = new QToolButton(group);
        b->setObjectName(QString::fromLatin1(p.name));
        b->setText(QString::fromUtf8(p.caption));
        b->setCheckable(true);
        b->setGeometry(left, 266, 64, 28);
        left += 68;
        presets_->addButton(b);
        const Preset preset = p.preset;
        // Pressing a preset raises the others. Clicking a pressed one raises it, and still refills
        // the period from that preset.
        connectGuarded(b, &QToolButton::clicked, this, ctx_.prompter, [this, b, preset](bool down) {
            if (down)
                for (QAbstractButton* other : presets_->buttons())
                    if (other != b)
                        other->setChecked(false);
            fillPreset(preset);
        });
        // Kept so enterBrowseState can disable the afternoon preset before noon.
        if (preset == Preset::Afternoon)
            afternoon_ = b;
    }

    auto button = [&](const char* name, const char* caption, QRect place, const char* hint) {
        auto* b = new QPushButton(QString::fromUtf8(caption), group);
        b->setObjectName(QString::fromLatin1(name));
        b->setGeometry(place);
        if (hint)
            b->setToolTip(QString::fromUtf8(hint));
        return b;
    };
    RzBitBtn_Hist_Search_Period =
        button("RzBitBtn_Hist_Search_Period", "显示时段", {8, 298, 138, 30}, nullptr);
    RzBitBtn_Hist_ShowAll =
        button("RzBitBtn_Hist_ShowAll", "显示全部", {152, 298, 138, 30}, nullptr);
    idsn_ = new QLineEdit(group);
    idsn_->setObjectName(QStringLiteral("Edit_Hist_search_idsn"));
    idsn_->setGeometry(8, 332, 186, 30);
    RzBitBtn_Hist_Search_Idsn = button("RzBitBtn_Hist_Search_Idsn", "搜索证号", {198, 332, 92, 30},
                                       "搜索全部或指定时段内的身份证记录");
    RzBitBtn_Hist_ExportExcel =
        button("RzBitBtn_Hist_ExportExcel", "导出EXCEL", {8, 366, 138, 30}, nullptr);
    RzBitBtn_Hist_ExportAbort =
        button("RzBitBtn_Hist_ExportAbort", "中止导出", {152, 366, 138, 30}, nullptr);
    RzBitBtn_Hist_ExportAbort->setEnabled(false); // only while an export runs
    RzBitBtn_DownTemplate = button("RzBitBtn_DownTemplate", "下载模板", {8, 400, 90, 30},
                                   " 下载EXCEL模板文件 用于填写导入数据表");
    RzBitBtn_ImportExcel = button("RzBitBtn_ImportExcel", "导入数据", {104, 400, 90, 30},
                                  "包含姓名与身份证号及检验时段的EXCEL文件");
    RzBitBtn_Hist_DropData =
        button("RzBitBtn_Hist_DropData", "清空核验表", {200, 400, 90, 30}, nullptr);
    statistics_ = new QLabel(QStringLiteral("统计信息："), group);
    statistics_->setObjectName(QStringLiteral("Label_Hist_stastics"));
    statistics_->setGeometry(8, 434, 282, 24);

    Prompter& prompter = ctx_.prompter;
    // Every button below is connected through the same guarded click.
    auto click = [&](QPushButton* pressed, auto handler) {
        connectGuarded(pressed, &QPushButton::clicked, this, prompter, handler);
    };
    click(RzBitBtn_Hist_Search_Period, &RecordsPage::searchPeriod);
    // A full listing no longer follows any preset period, so all presets are raised.
    click(RzBitBtn_Hist_ShowAll, [this] {
        ShowAllRecords();
        raisePresets();
    });
    click(RzBitBtn_Hist_Search_Idsn, &RecordsPage::searchIdsn);
    click(RzBitBtn_Hist_ExportExcel, &RecordsPage::RzBitBtn_Hist_ExportExcelClick);
    click(RzBitBtn_Hist_ExportAbort, &RecordsPage::RzBitBtn_Hist_ExportAbortClick);
    click(RzBitBtn_DownTemplate, &RecordsPage::RzBitBtn_DownTemplateClick);
    click(RzBitBtn_ImportExcel, &RecordsPage::RzBitBtn_ImportExcelClick);
    click(RzBitBtn_Hist_DropData, &RecordsPage::dropData);
}

void RecordsPage::setClearCommand(std::function<void()> command) {
    clearCommand_ = std::move(command);
}

void RecordsPage::setRefreshCounters(std::function<void()> refresh) {
    // The browser calls this after it changes records so the caller can update its counters.
    browser_.refreshCounters = std::move(refresh);
}

// Takes the enabled states from the browser. The import, template and abort buttons are left alone
// here; setExportButtons sets them.
void RecordsPage::applyButtons() {
    if (exportTask_ || importTask_)
        return; // a relist during an export leaves the export's button states alone
    const BrowserButtons& b = browser_.buttons();
    RzBitBtn_Hist_ExportExcel->setEnabled(b.exportExcel);
    RzBitBtn_Hist_Search_Period->setEnabled(b.searchPeriod);
    RzBitBtn_Hist_Search_Idsn->setEnabled(b.searchIdsn);
    RzBitBtn_Hist_ShowAll->setEnabled(b.showAll);
    RzBitBtn_Hist_DropData->setEnabled(b.dropData);
}

// Order matters: the model is reset and the titles refreshed before the last row is made current,
// because making it current is what shows its detail through currentRowChanged. With no rows, only
// the marker is cleared.
void RecordsPage::showListing(RecordsBrowser::Outcome outcome) {
    model_->reload();
    model_->titlesChanged();
    grid_->verticalHeader()->setDefaultSectionSize(kRowHeight);
    statistics_->setText(browser_.statistics());
    applyButtons();
    // The scope radio follows what the browser actually listed, not what was asked for.
    scope_->button(static_cast<int>(browser_.listedScope()))->setChecked(true);
    const int rows = model_->rowCount();
    if (rows > 0) {
        const QModelIndex last = model_->index(rows - 1, 0);
        grid_->selectionModel()->setCurrentIndex(last, QItemSelectionModel::ClearAndSelect |
                                                           QItemSelectionModel::Rows);
        grid_->scrollTo(last);
    } else {
        model_->setCurrentRow(-1);
    }
    // Listing nothing also empties the pane, which would otherwise keep the record from before.
    if (outcome == RecordsBrowser::Outcome::ListedNone)
        restDetailPane();
}

void RecordsPage::ShowAllRecords() {
    // guard reports whether the listing ran without failing; on failure the grid is reset to
    // whatever the browser then holds.
    if (guard(ctx_.prompter, [&] { browser_.ShowAllRecords(); }))
        showListing(RecordsBrowser::Outcome::Listed);
    else
        model_->reload(); // a failed listing leaves no rows
}

void RecordsPage::enterBrowseState() {
    ShowAllRecords();
    fillPreset(Preset::Today);
    // The afternoon preset is only offered from 12:00 on; at 11:59 it is disabled.
    afternoon_->setEnabled(ctx_.clock.now().time().hour() >= 12);
}

// Widths come from gridColumnWidth for the grid's current width; the row height is re-applied
// because header changes can reset it.
void RecordsPage::applyColumnWidths() {
    const int width = grid_->width();
    for (int c = 0; c < GridColumnCount; ++c)
        grid_->setColumnWidth(c, gridColumnWidth(c, width));
    grid_->verticalHeader()->setDefaultSectionSize(kRowHeight);
}

// Passes every event on after reacting, so neither the grid nor the column loses its own resize
// handling.
bool RecordsPage::eventFilter(QObject* watched, QEvent* event) {
    if (watched == grid_ && event->type() == QEvent::Resize)
        applyColumnWidths();
    if (watched == column_ && event->type() == QEvent::Resize)
        placeDetailPane();
    return QWidget::eventFilter(watched, event);
}

void RecordsPage::fillPreset(Preset preset) {
    const Period p = presetPeriod(preset, ctx_.clock.now());
    // filling_ keeps the pickers' change handlers from overwriting the stored values or raising
    // the preset that was just pressed.
    filling_ = true;
    startValue_ = p.start;
    endValue_ = p.end;
    start_->setDateTime(p.start);
    end_->setDateTime(p.end);
    filling_ = false;
}

void RecordsPage::raisePresets() {
    for (QAbstractButton* b : presets_->buttons())
        b->setChecked(false);
}

void RecordsPage::searchPeriod() {
    // No checked scope gives -1, which is taken as 0. Refused as a default means a failed call
    // changes nothing through showListing.
    const auto scope = static_cast<Scope>(std::max(0, scope_->checkedId()));
    RecordsBrowser::Outcome outcome = RecordsBrowser::Outcome::Refused;
    if (!guard(ctx_.prompter,
               [&] { outcome = browser_.listPeriod(scope, startValue_, endValue_); }))
        model_->reload();
    else if (outcome != RecordsBrowser::Outcome::Refused)
        showListing(outcome);
}

void RecordsPage::searchIdsn() {
    RecordsBrowser::Outcome outcome = RecordsBrowser::Outcome::Refused;
    if (!guard(ctx_.prompter,
               [&] { outcome = browser_.searchId(idsn_->text(), startValue_, endValue_); }))
        model_->reload();
    else if (outcome != RecordsBrowser::Outcome::Refused)
        showListing(outcome);
}

void RecordsPage::titleClicked(int column) {
    // The current record's id is taken before the browser re-sorts, since its row number may
    // change; with no current row the id is -1 and the search below is skipped.
    const int current = grid_->currentIndex().row();
    const qint64 id = current >= 0 ? browser_.listing().at(current).id : -1;
    // clickTitle reports whether the listing was reordered; if not, the grid is left as it is.
    if (browser_.clickTitle(column)) {
        model_->reload();
        model_->titlesChanged();
        // The same record stays current in its new place.
        for (int r = 0; id >= 0 && r < browser_.listing().size(); ++r) {
            if (browser_.listing().at(r).id == id) {
                // The current column is kept; a -1 column becomes 0.
                const QModelIndex at =
                    model_->index(r, std::max(0, grid_->currentIndex().column()));
                grid_->selectionModel()->setCurrentIndex(at, QItemSelectionModel::ClearAndSelect |
                                                                 QItemSelectionModel::Rows);
                grid_->scrollTo(at);
                break;
            }
        }
    }
    // Re-applied whether or not the listing changed, so rows keep the fixed height after the
    // header handled the click.
    grid_->verticalHeader()->setDefaultSectionSize(kRowHeight);
}

void RecordsPage::dropData() {
    // With no clear command set, the button does nothing.
    if (!clearCommand_)
        return;
    clearCommand_();
    emptyPaneAfterClear();
}

void RecordsPage::relistAfterClear() {
    ShowAllRecords();
    emptyPaneAfterClear();
}

// Only when no rows are left does the browser learn the clear is done; a listing that still has
// rows keeps its buttons and pane.
void RecordsPage::emptyPaneAfterClear() {
    // Rows deleted: the relist found none, and the pane shows none of them any more.
    if (browser_.listing().empty()) {
        browser_.clearCommandDone();
        applyButtons();
        restDetailPane();
    }
}

// The group goes back to its resting place; placeDetailPane then gives the emptied text its space.
void RecordsPage::restDetailPane() {
    cardImage_->clear();
    personImage_->clear();
    detail_->clear();
    wantedGroupTop_ = kDetailRestingGroupTop;
    placeDetailPane();
}

void RecordsPage::placeDetailPane() {
    // The designed places as long as the controls fit below them; on a shorter window the
    // controls keep to the column's foot and the text scrolls within what is left above them.
    int groupTop = wantedGroupTop_;
    // A hidden column has no real height yet, so the wanted place is kept. Otherwise the group is
    // raised so its foot stays in the column, but never above one text line. E.g. a 600-pixel
    // column and a 460-pixel group put the top at no lower than 140.
    if (column_->isVisible())
        groupTop = std::max(kDetailTextTop + kDetailLineHeight,
                            std::min(groupTop, column_->height() - photos_->height()));
    photos_->move(photos_->x(), groupTop);
    // At its wanted place the text keeps its full height; a raised group leaves the text only the
    // space above it.
    const int textHeight = groupTop == wantedGroupTop_
                               ? wantedTextHeight_
                               : std::min(wantedTextHeight_, groupTop - kDetailTextTop);
    detail_->resize(detail_->width(), textHeight);
    // A scrolling text wraps short of its scroll bar.
    const bool scrolls = textHeight < wantedTextHeight_;
    detail_->setLineWrapColumnOrWidth(
        kDetailTextWidth - (scrolls ? detail_->verticalScrollBar()->sizeHint().width() : 0));
}

void RecordsPage::ShowRecordDetail(int viewRow) {
    // An out-of-range row or one with a blank ID number leaves the pane unchanged.
    if (viewRow < 0 || viewRow >= browser_.listing().size())
        return;
    const ListingRow& row = browser_.listing().at(viewRow);
    if (row.idsn.trimmed().isEmpty())
        return;
    DetailRecord record;
    // A row deleted since the listing leaves the pane as it was.
    if (!guard(ctx_.prompter, [&] { record = DetailRecord::read(db_, row.id); }) || !record.found)
        return;
    detail_->clear();

    QPixmap card;
    // A photo that fails to decode is logged and shown as empty; a null pixmap clears the label.
    if (holdsPhoto(record.cardPhoto) && !card.loadFromData(record.cardPhoto))
        qCWarning(lcRecords) << "card photo of record" << row.id << "cannot be decoded";
    cardImage_->setPixmap(card);

    QPixmap live;
    if (holdsPhoto(record.livePhoto) && !live.loadFromData(record.livePhoto))
        qCWarning(lcRecords) << "live photo of record" << row.id << "cannot be decoded";
    if (live.isNull()) {
        personImage_->clear();
    } else {
        // The live photo's size decides the label width, the frame width and where the caption
        // sits above them.
        const LivePhotoGeometry g = livePhotoGeometry(live.width(), live.height());
        personImage_->resize(g.imageWidth, kLivePhotoHeight);
        personFrame_->resize(g.frameWidth, personFrame_->height());
        personImage_->setPixmap(live);
        personLabel_->move(g.labelLeft, personLabel_->y());
    }

    const DetailText text = detailText(record);
    // placeDetailPane may have narrowed the wrap for a scroll bar; the full width has to be
    // restored before the lines are counted.
    detail_->setLineWrapColumnOrWidth(kDetailTextWidth); // the lines as the rules count them
    detail_->setPlainText(text.lines.join(u'\n'));
    QTextCharFormat colour;
    colour.setForeground(QColor(QRgb(text.colour)));
    QTextBlockFormat line;
    // A fixed line height makes each line take kDetailLineHeight, which is what detailTextHeight
    // assumes when it turns the line count into pixels.
    line.setLineHeight(kDetailLineHeight, QTextBlockFormat::FixedHeight);
    QTextCursor all(detail_->document());
    all.select(QTextCursor::Document);
    all.mergeCharFormat(colour);
    all.mergeBlockFormat(line);
    // Without a wrapped line this is the height and place the lines give.
    const int height = detailTextHeight(shownLines(detail_->document()));
    wantedTextHeight_ = height;
    // The group moves by as much as the text grew or shrank against its design height. E.g. a
    // design height of 200 with a group top of 300 and lines that need 240 place the group at 340.
    wantedGroupTop_ = text.groupTop + height - text.textHeight;
    placeDetailPane();
}

// ---------------------------------------------------------------- spreadsheets

void RecordsPage::setFileChooser(FileChooser* files) {
    // A null chooser selects the page's own. exchange_ is rebuilt each time, so later spreadsheet
    // actions use the chooser just set.
    files_ = files ? files : ownFiles_.get();
    exchange_ = std::make_unique<ExchangeOperations>(ctx_.prompter, *files_, ctx_.clock);
}

void RecordsPage::RzBitBtn_DownTemplateClick() {
    exchange_->downloadTemplate();
}

void RecordsPage::RzBitBtn_ImportExcelClick() {
    // Only one task at a time; a chooser returning an empty path means nothing was chosen.
    if (exportTask_ || importTask_)
        return;
    const QString path = exchange_->chooseImportFile();
    if (path.isEmpty())
        return;
    // The buttons rest as during an export, without an abort: the read writes nothing.
    setExportButtons(true);
    RzBitBtn_Hist_ExportAbort->setEnabled(false);
    // Shared between the reading thread, which fills it, and importRead, which uses it only after
    // the task has finished.
    auto loaded = std::make_shared<ExchangeOperations::LoadedRoster>();
    importLoaded_ = loaded;
    // The progress counter overwrites the statistics label, so its text is kept to restore if
    // nothing is relisted.
    statisticsBeforeImport_ = statistics_->text();
    importTask_ = new ThreadTask(
        [path, loaded](ThreadTask& task) {
            ReadControl control;
            // Reports rows read so far; the total is unknown, so 0 is passed.
            control.progress = [&task](int row) { task.setProgress(row, 0); };
            control.stopRequested = [&task] { return task.isAbortRequested(); };
            *loaded = ExchangeOperations::loadRoster(path, control);
        },
        this);
    importTask_->reportFailuresTo(ctx_.prompter); // a file that cannot be read
    connectGuarded(importTask_, &Task::progress, this, ctx_.prompter,
                   [this](qint64 done, qint64) { exportProgress_ = done; });
    connectGuarded(importTask_, &Task::finished, this, ctx_.prompter,
                   [this, path] { importRead(path); });
    exportProgress_ = 0;
    exportTimer_->start();
    importTask_->start();
}

// The task is detached and deleted later, because its finished signal is still being delivered.
// importTask_ must be null before applyButtons, which otherwise returns early.
void RecordsPage::importRead(const QString& path) {
    exportTimer_->stop();
    ThreadTask* task = importTask_;
    importTask_ = nullptr;
    task->deleteLater();
    const auto loaded = std::move(importLoaded_);
    statistics_->clear();
    setExportButtons(false);
    bool relisted = false;
    // Only a read that succeeded is handed on; failed reads were already reported through
    // reportFailuresTo.
    if (task->state() == Task::State::Succeeded)
        exchange_->finishImport(db_, path, *loaded, [this, &relisted] {
            relisted = true;
            ShowAllRecords();
        });
    // When finishImport did not relist, the buttons and the old statistics text are put back by
    // hand.
    if (!relisted) {
        applyButtons();
        statistics_->setText(statisticsBeforeImport_);
    }
    emit importFinished();
}

// Every button but abort follows the opposite of running; exportButtonsLocked_ records which state
// they were last put in.
void RecordsPage::setExportButtons(bool running) {
    for (QPushButton* b : {RzBitBtn_Hist_Search_Period, RzBitBtn_Hist_Search_Idsn,
                           RzBitBtn_Hist_ShowAll, RzBitBtn_ImportExcel, RzBitBtn_DownTemplate,
                           RzBitBtn_Hist_ExportExcel, RzBitBtn_Hist_DropData})
        b->setEnabled(!running);
    RzBitBtn_Hist_ExportAbort->setEnabled(running);
    exportButtonsLocked_ = running;
}

void RecordsPage::RzBitBtn_Hist_ExportExcelClick() {
    if (exportTask_)
        return;
    const QString target = exchange_->chooseExportTarget();
    if (target.isEmpty())
        return;
    setExportButtons(true);

    // The exported titles are the grid's own titles, read from the model.
    QStringList captions;
    for (int c = 0; c < model_->columnCount(); ++c)
        captions << model_->headerData(c, Qt::Horizontal, Qt::DisplayRole).toString();
    // The rows as the grid shows them now, shared: a relist or sort meanwhile (the menu still
    // switches states) replaces the listing's rows and leaves these alone.
    const ListingRows rows = browser_.listing().rows();
    qCInfo(lcRecords) << "export of" << rows.size() << "rows started";

    exportTask_ = new ThreadTask(
        [rows, headers = exportHeaders(captions), target, hook = exportRowHook_](ThreadTask& task) {
            // The total is the row count taken at the start, so progress is measured against what
            // was captured, not against later relists.
            const qint64 total = rows.size();
            exportRows(
                rows, headers, target, [&task] { return task.isAbortRequested(); },
                [&](int n) {
                    // kFinishing marks the end of the rows; the status text then replaces the
                    // counter.
                    if (n == kFinishing) {
                        task.setStatus(QStringLiteral("稍等 生成表格"));
                        return;
                    }
                    task.setProgress(n, total);
                    if (hook)
                        hook(n);
                });
        },
        this);
    connectGuarded(exportTask_, &Task::progress, this, ctx_.prompter,
                   [this](qint64 done, qint64) { exportProgress_ = done; });
    // Stopping the timer first keeps the next tick from overwriting the status with the row
    // counter.
    connectGuarded(exportTask_, &Task::statusChanged, this, ctx_.prompter,
                   [this](const QString& text) {
                       exportTimer_->stop();
                       statistics_->setText(text);
                   });
    connectGuarded(exportTask_, &Task::finished, this, ctx_.prompter, &RecordsPage::exportDone);
    exportProgress_ = 0;
    exportTimer_->start();
    exportTask_->start();
}

void RecordsPage::RzBitBtn_Hist_ExportAbortClick() {
    // Only asks the task to stop; the result comes back through exportDone as an aborted state.
    if (exportTask_)
        exportTask_->abort();
}

// Stops the export and waits for it synchronously. Disconnecting first means exportDone does not
// run, so no closing message appears and exportFinished is not emitted.
void RecordsPage::stopExportForExit() {
    if (!exportTask_)
        return;
    exportTimer_->stop();
    ThreadTask* task = std::exchange(exportTask_, nullptr);
    // No closing box on the way out: the operator has just said to stop.
    disconnect(task, nullptr, this, nullptr);
    task->abort();
    task->wait();
    delete task;
    setExportButtons(false);
    statistics_->clear();
    qCInfo(lcRecords) << "export stopped for the exit";
}

void RecordsPage::showExportProgress() {
    // Until the first row is reported the label keeps its text instead of showing a zero count.
    if (exportProgress_ > 0)
        statistics_->setText(QStringLiteral("计数 ") + QString::number(exportProgress_));
}

void RecordsPage::exportDone() {
    exportTimer_->stop();
    ThreadTask* task = exportTask_;
    exportTask_ = nullptr;
    // Deleted later, since this runs from the task's own finished signal.
    task->deleteLater();
    // The export is over: its closing box stands over buttons at rest, not over a live abort.
    setExportButtons(false);
    // Exactly one closing report follows, chosen by how the task ended: failed, aborted, or
    // written.
    if (task->state() == Task::State::Failed) {
        exchange_->exportFailed(task->failReason());
    } else if (task->state() == Task::State::Aborted) {
        exchange_->exportStopped();
    } else {
        // The saved text stands in the label while exportWritten reports, and is cleared with the
        // others just after.
        statistics_->setText(QStringLiteral("导出数据已保存"));
        exchange_->exportWritten();
    }
    statistics_->clear();
    qCInfo(lcRecords) << "export ended";
    emit exportFinished();
}

} // namespace qv
