#include "main_window.h"

#include "application.h"
#include "central_status.h"
#include "core/guarded_connect.h"
#include "download_window.h"
#include "fonts.h"
#include "records_page.h"
#include "review_dialog.h"
#include "system_info_dialog.h"
#include "voice_prompts.h"
#include "waiting_overlay.h"

#include "core/errors.h"
#include "core/logging.h"
#include "core/version.h"
#include "help/view/help_form.h"
#include "records/records_database.h"
#include "updates/app_update.h"

#include <QAction>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProxyStyle>
#include <QPushButton>
#include <QScopeGuard>
#include <QScreen>
#include <QScrollArea>
#include <QStackedWidget>
#include <QStyleOptionMenuItem>
#include <QTimer>
#include <QVBoxLayout>

namespace qv {

namespace {

// The live photo area below the card photo: its frame's top, the label's height, and what the
// label keeps below the frame (frame border 2, gap 8, line to label 28).
constexpr int kLiveFrameTop = 410;
constexpr int kLiveWidth = 360;
constexpr int kResultLabelHeight = 40;
constexpr int kBelowLivePhoto = 2 + 8 + 28;
constexpr int kReaderConnWidth = 140;
constexpr int kReviewButtonLeft = 262;
constexpr int kStatusBarHeight = 26;

// A menu marks the checked state only: an unchecked item shows no empty box beside it.
class CheckMarkOnlyStyle final : public QProxyStyle {
public:
    void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget) const override {
        const auto* item = qstyleoption_cast<const QStyleOptionMenuItem*>(option);
        if (element == CE_MenuItem && item && !item->checked &&
            item->checkType != QStyleOptionMenuItem::NotCheckable) {
            QStyleOptionMenuItem plain(*item);
            plain.checkType = QStyleOptionMenuItem::NotCheckable;
            QProxyStyle::drawControl(element, &plain, painter, widget);
            return;
        }
        QProxyStyle::drawControl(element, option, painter, widget);
    }
};

QString colorStyle(const QColor& c) {
    return c.isValid() ? QStringLiteral("color: %1;").arg(c.name()) : QString();
}

} // namespace

void ClickLabel::mouseReleaseEvent(QMouseEvent* event) {
    QLabel::mouseReleaseEvent(event);
    emit clicked();
}

void VideoView::setFrame(const QImage& frame) {
    frame_ = frame;
    update();
}

void VideoView::setTurnGuide(const TurnGuide& guide) {
    if (guide == guide_)
        return;
    guide_ = guide;
    update();
}

void VideoView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    if (!frame_.isNull())
        p.drawImage(rect(), frame_);
    if (guide_.shown)
        paintTurnGuide(p);
}

// A bar from the middle towards the side the person is asked to turn to, as they face the
// screen, with an arrow at its end; it fills as the head turns and turns green at enough.
void VideoView::paintTurnGuide(QPainter& p) const {
    p.setRenderHint(QPainter::Antialiasing);
    const double length = width() * 0.3;
    const double thickness = std::max(12.0, height() * 0.035);
    const double y = height() - thickness * 3;
    const double centre = width() / 2.0;
    const double sign = guide_.direction == TurnDirection::Left ? -1.0 : 1.0;
    const double end = centre + sign * length;
    const QRectF track(std::min(centre, end), y - thickness / 2, length, thickness);
    p.setPen(QPen(QColor(255, 255, 255, 200), 2));
    p.setBrush(QColor(0, 0, 0, 120));
    p.drawRoundedRect(track, thickness / 2, thickness / 2);
    const bool enough = guide_.steps >= TurnGuide::kSteps;
    const double filled =
        length * std::clamp(guide_.steps, 0, TurnGuide::kSteps) / TurnGuide::kSteps;
    if (filled > 0) {
        p.setPen(Qt::NoPen);
        p.setBrush(enough ? QColor(0, 200, 60) : QColor(255, 176, 0));
        p.drawRoundedRect(
            QRectF(std::min(centre, centre + sign * filled), y - thickness / 2, filled, thickness),
            thickness / 2, thickness / 2);
    }
    const double tip = end + sign * thickness * 1.2;
    const QPointF arrow[] = {{tip, y},
                             {end + sign * thickness * 0.2, y - thickness},
                             {end + sign * thickness * 0.2, y + thickness}};
    p.setPen(QPen(QColor(255, 255, 255, 200), 2));
    p.setBrush(enough ? QColor(0, 200, 60) : QColor(255, 255, 255, 200));
    p.drawPolygon(arrow, 3);
}

TForm1::TForm1(StationContext& ctx, VoicePlayer* voice, QWidget* parent)
    : QMainWindow(parent), ctx_(ctx),
      composed_(std::make_unique<ComposedStation>(ctx, *this, windowFlags_)),
      station_(&composed_->station()), voice_(voice) {
    setObjectName("TForm1");
    station_->setOutsideWork(this);
    setWindowTitle("人证合一 核验系统");
    setWindowIcon(QIcon(":/APP_ICON"));
    setFont(stationFont(15));
    resize(1264, 920);
    buildUi();
    waiting_ = std::make_unique<WaitingOverlay>(this);
    composed_->setWaitingIndicator(waiting_.get());
    downloadWindows_ = std::make_unique<WidgetDownloadWindows>(this);
    composed_->setDownloadWindows(downloadWindows_.get());

    Timer_IdCard = new QTimer(this);
    Timer_IdCard->setObjectName("Timer_IdCard");
    Timer_IdCard->setInterval(500);
    connectGuarded(Timer_IdCard, &QTimer::timeout, this, ctx_.prompter, &TForm1::Timer_IdCardTimer);
    Timer_Frame = new QTimer(this);
    Timer_Frame->setObjectName("Timer_Frame");
    Timer_Frame->setInterval(100);
    connectGuarded(Timer_Frame, &QTimer::timeout, this, ctx_.prompter, &TForm1::Timer_FrameTimer);
}

TForm1::~TForm1() {
    FormDestroy();
}

// ---------------------------------------------------------------- layout

void TForm1::buildUi() {
    auto* central = new QWidget(this);
    central->setObjectName("ClientArea");
    auto* v = new QVBoxLayout(central);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(0);

    RzPageControl1 = new QStackedWidget(central);
    RzPageControl1->setObjectName("RzPageControl1");
    TabSheet_Run = buildRunPage();
    TabSheet_Records = buildRecordsPage();
    RzPageControl1->addWidget(TabSheet_Run);
    RzPageControl1->addWidget(TabSheet_Records);
    v->addWidget(RzPageControl1, 1);
    v->addWidget(buildStatusBar());
    setCentralWidget(central);
    buildMenu();
}

QWidget* TForm1::buildRunPage() {
    auto* page = new QWidget;
    page->setObjectName("TabSheet_Run");
    auto* h = new QHBoxLayout(page);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(0);

    Panel_Video = new QWidget(page);
    Panel_Video->setObjectName("Panel_Video");
    Panel_Video->setAutoFillBackground(true);
    QPalette pal = Panel_Video->palette();
    pal.setColor(QPalette::Window, Qt::black);
    Panel_Video->setPalette(pal);
    auto* pv = new QVBoxLayout(Panel_Video);
    pv->setContentsMargins(0, 0, 0, 0);
    PaintBox_Video = new VideoView(Panel_Video);
    PaintBox_Video->setObjectName("PaintBox_Video");
    pv->addWidget(PaintBox_Video);
    h->addWidget(Panel_Video, 1);

    GroupBox2 = new QGroupBox(page);
    GroupBox2->setObjectName("GroupBox2");
    GroupBox2->setFixedWidth(380);
    GroupBox2->setFlat(true);
    GroupBox2->setStyleSheet("QGroupBox#GroupBox2 { border: none; margin: 0; padding: 0; }");
    GroupBox2->installEventFilter(this); // the result label follows the column's height
    h->addWidget(GroupBox2);

    const QFont text = stationFont(19);
    auto label = [&](const QString& caption, int x, int y) {
        auto* l = new QLabel(caption, GroupBox2);
        l->setFont(text);
        l->move(x, y);
        l->adjustSize();
        return l;
    };
    auto field = [&](const char* name, QRect g, bool centred) {
        auto* e = new QLineEdit(GroupBox2);
        e->setObjectName(name);
        e->setReadOnly(true);
        e->setFrame(false);
        e->setFocusPolicy(Qt::NoFocus);
        // The fields read as text: a right-click gives the station's menu, not a copy menu.
        e->setContextMenuPolicy(Qt::NoContextMenu);
        e->setFont(text);
        e->setGeometry(g);
        e->setStyleSheet("QLineEdit { background: palette(button); border: none; }");
        if (centred)
            e->setAlignment(Qt::AlignCenter);
        return e;
    };
    auto frame = [&](const char* name, QRect g) {
        auto* f = new QFrame(GroupBox2);
        f->setObjectName(name);
        f->setGeometry(g);
        f->setStyleSheet(QStringLiteral("QFrame#%1 { border: 1px dotted silver; "
                                        "background: transparent; }")
                             .arg(name));
        return f;
    };

    Label_reader_conn = new QLabel(GroupBox2);
    Label_reader_conn->setObjectName("Label_reader_conn");
    Label_reader_conn->setFont(text);
    Label_reader_conn->setGeometry(28, 10, kReaderConnWidth, 25);
    Label_read_result = new QLabel(GroupBox2);
    Label_read_result->setObjectName("Label_read_result");
    Label_read_result->setFont(text);
    Label_read_result->setGeometry(260, 10, 80, 25);
    auto* line = new QFrame(GroupBox2);
    line->setObjectName("RzLine_Id_top");
    line->setFrameShape(QFrame::HLine);
    line->setGeometry(0, 40, 380, 2);

    label("公民身份证号：", 12, 56);
    Edit_Id_Sn = field("Edit_Id_Sn", {152, 54, 217, 33}, false);
    label("地址：", 12, 96);
    Memo_Id_Address = new QPlainTextEdit(GroupBox2);
    Memo_Id_Address->setObjectName("Memo_Id_Address");
    Memo_Id_Address->setReadOnly(true);
    Memo_Id_Address->setFrameShape(QFrame::NoFrame);
    Memo_Id_Address->setFocusPolicy(Qt::NoFocus);
    Memo_Id_Address->setContextMenuPolicy(Qt::NoContextMenu);
    Memo_Id_Address->setFont(text);
    Memo_Id_Address->setGeometry(72, 96, 297, 82);
    Memo_Id_Address->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    Memo_Id_Address->setStyleSheet("QPlainTextEdit { background: palette(button); }");
    label("签发机关：", 12, 188);
    Edit_Id_Agency = field("Edit_Id_Agency", {112, 186, 257, 33}, false);
    label("有效期限：", 12, 228);
    Edit_Id_Expire = field("Edit_Id_Expire", {112, 226, 257, 33}, false);

    Shape_IdCard_Photo = frame("Shape_IdCard_Photo", {8, 267, 108, 132});
    Image_idcard = new QLabel(GroupBox2);
    Image_idcard->setObjectName("Image_idcard");
    Image_idcard->setGeometry(11, 270, 102, 126);
    Image_idcard->setScaledContents(true);

    label("姓名：", 125, 272);
    Edit_Id_Name = field("Edit_Id_Name", {184, 270, 185, 33}, true);
    label("性别：", 125, 318);
    Edit_Id_Gender = field("Edit_Id_Gender", {184, 316, 39, 33}, true);
    label("民族：", 228, 318);
    Edit_Id_Folk = field("Edit_Id_Folk", {280, 316, 89, 33}, true);
    label("出生：", 125, 364);
    Edit_Id_BirthDay = field("Edit_Id_BirthDay", {184, 362, 185, 33}, true);

    Shape_Person_Photo = frame("Shape_Person_Photo", {8, 410, 364, 253});
    Image_Person = new QLabel(GroupBox2);
    Image_Person->setObjectName("Image_Person");
    Image_Person->setGeometry(10, 412, 360, 237);
    Image_Person->setScaledContents(true);

    RzLine_Id_mid = new QFrame(GroupBox2);
    RzLine_Id_mid->setObjectName("RzLine_Id_mid");
    RzLine_Id_mid->setFrameShape(QFrame::HLine);
    RzLine_Id_mid->setGeometry(0, 767, 380, 2);
    Label_compare_result = new QLabel(GroupBox2);
    Label_compare_result->setObjectName("Label_compare_result");
    Label_compare_result->setFont(stationFont(29));
    Label_compare_result->setGeometry(32, 785, 321, 40);
    Label_compare_result->setAlignment(Qt::AlignCenter);
    // Beside the refusal it is about, clear of "核验失败" centred in the label.
    reviewButton_ = new QPushButton("人工核验", GroupBox2);
    reviewButton_->setObjectName("reviewButton");
    reviewButton_->setFont(stationFont(17));
    reviewButton_->setGeometry(kReviewButtonLeft, 785 + 2, 110, kResultLabelHeight - 4);
    reviewButton_->setFocusPolicy(Qt::NoFocus);
    reviewButton_->hide();
    connectGuarded(reviewButton_, &QPushButton::clicked, this, ctx_.prompter,
                   &TForm1::reviewClicked);
    return page;
}

QWidget* TForm1::buildRecordsPage() {
    auto* page = new QWidget;
    page->setObjectName("TabSheet_Records");
    auto* h = new QHBoxLayout(page);
    h->setContentsMargins(0, 0, 0, 0);
    // The page keeps its designed room and scrolls within a shorter window rather than
    // squeeze its controls together.
    auto* scroll = new QScrollArea(page);
    scroll->setObjectName("RecordsScroll");
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    // Only up and down: the grid gives up the scroll bar's width.
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    recordsPage_ = new RecordsPage(ctx_, composed_->records().connection(), scroll);
    recordsPage_->setMinimumHeight(kMainWindowSize.height() - kStatusBarHeight);
    scroll->setWidget(recordsPage_);
    h->addWidget(scroll);
    recordsPage_->setRefreshCounters([this] { station_->refreshCounters(); });
    recordsPage_->setClearCommand(
        [this] { station_->clearAllRecords([this] { recordsPage_->relistAfterClear(); }); });
    return page;
}

QWidget* TForm1::buildStatusBar() {
    RzStatusBar1 = new QFrame;
    RzStatusBar1->setObjectName("RzStatusBar1");
    RzStatusBar1->setFixedHeight(kStatusBarHeight);
    RzStatusBar1->setFrameShape(QFrame::StyledPanel);
    auto* h = new QHBoxLayout(RzStatusBar1);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(0);
    const QFont f = stationFont(15);
    auto pane = [&](QLabel* l, const char* name, const QString& caption, int width,
                    Qt::Alignment align) {
        l->setParent(RzStatusBar1);
        l->setObjectName(name);
        l->setText(caption);
        l->setFont(f);
        l->setAlignment(align | Qt::AlignVCenter);
        l->setFrameShape(QFrame::StyledPanel);
        if (width > 0)
            l->setFixedWidth(width);
        h->addWidget(l);
        return l;
    };
    RzStatusPane1 = new ClickLabel;
    pane(RzStatusPane1, "RzStatusPane1", "核验状态", 100, Qt::AlignHCenter);
    RzStatusPane1->setToolTip("单击改变状态");
    connectGuarded(RzStatusPane1, &ClickLabel::clicked, this, ctx_.prompter,
                   &TForm1::RzStatusPane1Click);
    RzStatusPane2 = pane(new QLabel, "RzStatusPane2", "核验总人次", 200, Qt::AlignHCenter);
    RzStatusPane3 = pane(new QLabel, "RzStatusPane3", "核验用时", 150, Qt::AlignHCenter);
    RzStatusPane4 = pane(new QLabel, "RzStatusPane4", "核验结果", 1264 - 880, Qt::AlignLeft);
    RzStatusPane5 = pane(new QLabel, "RzStatusPane5", "追加模式", 90, Qt::AlignHCenter);
    RzStatusPane6 = new ClickLabel;
    pane(RzStatusPane6, "RzStatusPane6", "系统信息      ", 190, Qt::AlignRight);
    RzStatusPane6->setToolTip("功能参数及软件更新");
    connectGuarded(RzStatusPane6, &ClickLabel::clicked, this, ctx_.prompter,
                   &TForm1::RzStatusPane6Click);
    RzClockStatus1 = pane(new QLabel, "RzClockStatus1", QString(), 150, Qt::AlignHCenter);

    clockTimer_ = new QTimer(this);
    clockTimer_->setInterval(1000);
    auto tickClock = [this] {
        RzClockStatus1->setText(ctx_.clock.now().toString("yyyy-MM-dd HH:mm:ss"));
    };
    connectGuarded(clockTimer_, &QTimer::timeout, this, ctx_.prompter, tickClock);
    tickClock();
    clockTimer_->start();
    return RzStatusBar1;
}

void TForm1::buildMenu() {
    popup_ = new QMenu(this);
    popup_->setObjectName("PopupMenu_Main");
    // A popup is a window of its own and does not inherit the main window's font.
    popup_->setFont(stationFont(15));
    auto* style = new CheckMarkOnlyStyle;
    style->setParent(popup_);
    popup_->setStyle(style);
    auto item = [&](const char* name, const QString& caption, void (TForm1::*slot)()) {
        auto* a = popup_->addAction(caption);
        a->setObjectName(name);
        connectGuarded(a, &QAction::triggered, this, ctx_.prompter, slot);
        return a;
    };
    PMN_Help = item("PMN_Help", "使用说明&", &TForm1::PMN_HelpClick);
    PMN_INFO = item("PMN_INFO", "系统信息&", &TForm1::PMN_INFOClick);
    popup_->addSeparator();
    PMN_VERI = item("PMN_VERI", "核验状态&", &TForm1::PMN_VERIClick);
    PMN_VERI->setCheckable(true);
    PMN_BROWSE = item("PMN_BROWSE", "查询状态&", &TForm1::PMN_BROWSEClick);
    PMN_BROWSE->setCheckable(true);
    popup_->addSeparator();
    PMN_CLOSE = item("PMN_CLOSE", "关闭系统&", &TForm1::PMN_CLOSEClick);
}

void TForm1::contextMenuEvent(QContextMenuEvent* event) {
    popup_->popup(event->globalPos());
}

// ---------------------------------------------------------------- lifecycle

void TForm1::FormCreate() {
    if (created_)
        return;
    created_ = true;
    RzPageControl1->setCurrentIndex(0);
    RzStatusPane1->setText("核验状态");
    PMN_VERI->setChecked(true);
    PMN_BROWSE->setChecked(false);
    RzStatusPane4->clear();

    ClearCardPanel();
    Label_read_result->clear();
    Label_reader_conn->clear();

    // On a screen too small for the designed size (a 1366 x 768 laptop) the window takes what
    // the screen leaves: the live photo shrinks and the records page scrolls.
    const QSize size = fittedWindowSize(availableScreenArea(screen()));
    setMinimumSize(size);
    resize(size);

    if (!voice_) {
        ownVoice_ = std::make_unique<VoicePrompts>(ctx_.settings);
        voice_ = ownVoice_.get();
    }

    PMN_Help->setEnabled(QFile::exists(ctx_.paths.inWorking("help.pdf")));
    qCInfo(lcStation) << "help offered" << PMN_Help->isEnabled();

    composed_->startUp(*voice_);
    followCentralStatus(PaintBox_Video, composed_->central(), ctx_.prompter);

    setWindowTitle(QStringLiteral("人证合一 核验系统") + Version(AppVersion).label());

    if (station_->devices().ReaderLoaded)
        Timer_IdCard->start();
    Timer_Frame->start();
}

void TForm1::FormDestroy() {
    if (!created_ || destroyed_)
        return;
    destroyed_ = true;
    Timer_IdCard->stop();
    Timer_Frame->stop();
    composed_->shutDown();
}

void TForm1::terminate() {
    terminating_ = true;
    close();
}

void TForm1::closeEvent(QCloseEvent* event) {
    // A logout or shutdown ends the station without the question, and installs as a Yes does.
    // During an export the question says that leaving stops it.
    const bool exporting = recordsPage_->exportRunning();
    const QString question = exporting
                                 ? QStringLiteral("EXCEL数据正在导出，退出将中止导出。确定退出吗?")
                                 : QStringLiteral("         确定退出吗? ");
    if (!terminating_ && !ctx_.prompter.confirm("提示信息", question, PromptIcon::Information,
                                                PromptOwner::MainWindow)) {
        event->ignore();
        return;
    }
    recordsPage_->stopExportForExit();
    if (service().AppUpdatePending) {
        const QString program = runningProgramPath();
        WriteUpdateScript(program, AppUpdate::stagedProgramPath(program),
                          QCoreApplication::applicationPid());
    }
    event->accept();
}

QString TForm1::runningProgramPath() const {
    return ctx_.paths.inProgram(QFileInfo(QCoreApplication::applicationFilePath()).fileName());
}

// ---------------------------------------------------------------- states and resize

void TForm1::showRecordingMode(int32_t mode) {
    RzStatusPane5->setText(mode == 0 ? "追加模式" : "填表模式");
}

void TForm1::showCounters(const QString& text) {
    RzStatusPane2->setText(text);
}

void TForm1::showAllRecords() {
    recordsPage_->ShowAllRecords();
}

void TForm1::SwitchStationState() {
    if (RzPageControl1->currentIndex() == 0) {
        RzPageControl1->setCurrentIndex(1);
        windowFlags_.recordsPageShown = true;
        RzStatusPane1->setText("查询状态");
        PMN_VERI->setChecked(false);
        PMN_BROWSE->setChecked(true);
        if (!station_->endRequested())
            recordsPage_->enterBrowseState(); // the full listing, once
    } else {
        RzPageControl1->setCurrentIndex(0);
        windowFlags_.recordsPageShown = false;
        RzStatusPane1->setText("核验状态");
        PMN_VERI->setChecked(true);
        PMN_BROWSE->setChecked(false);
    }
    qCInfo(lcStation) << "state" << RzStatusPane1->text();
}

void TForm1::RzStatusPane1Click() {
    if (!recordsPage_->ExportRunning())
        SwitchStationState();
}

void TForm1::PMN_VERIClick() {
    // A checkable action has already flipped its mark when this runs: judge by the page.
    if (RzPageControl1->currentIndex() != 0)
        SwitchStationState();
    else
        PMN_VERI->setChecked(true);
}

void TForm1::PMN_BROWSEClick() {
    if (RzPageControl1->currentIndex() != 1)
        SwitchStationState();
    else
        PMN_BROWSE->setChecked(true);
}

void TForm1::PMN_CLOSEClick() {
    close();
}
void TForm1::PMN_HelpClick() {
    ShowHelp(this, ctx_.prompter, ctx_.paths.programDir);
}
void TForm1::PMN_INFOClick() {
    RzStatusPane6Click();
}

void TForm1::RzStatusPane6Click() {
    if (windowFlags_.InfoDialogOpen)
        return;
    windowFlags_.InfoDialogOpen = true;
    const auto closed = qScopeGuard([&] { windowFlags_.InfoDialogOpen = false; });
    guard(ctx_.prompter, [&] {
        SystemInformation info = systemInformation();
        SystemInfoChoice choice;
        bool ok = false;
        {
            TForm3 dialog(info.openingView(), ctx_.prompter, this);
            addCentralLine(dialog, composed_->central());
            info.askReply();
            ok = dialog.exec() == QDialog::Accepted;
            if (ok)
                choice = dialog.choice();
        }
        if (ok)
            info.carryOut(choice);
    });
}

SystemInformation TForm1::systemInformation() {
    const DeviceState& dev = station_->devices();
    return SystemInformation(
        {ctx_.settings, composed_->service(), ctx_.prompter, dev.ReaderConnected, dev.CameraOpen,
         AppVersion, [this](const QString& action) { return composed_->queryService(action); },
         [this] { UpdateEngineComponent(true); }, [this] { CheckAppUpdate(); },
         [this] {
             showRecordingMode(ctx_.settings.Mode);
             station_->refreshCounters();
         }});
}

int TForm1::UpdateEngineComponent(bool manual) {
    return composed_->updateEngineComponent(manual);
}

void TForm1::CheckAppUpdate() {
    composed_->checkAppUpdate(runningProgramPath());
}

void TForm1::resizeEvent(QResizeEvent* event) {
    QMainWindow::resizeEvent(event);
    FormResize();
}

void TForm1::FormResize() {
    station_->videoPanelResized();
    // The status bar spans the whole client width; its own width lags behind until the layout
    // has run, so take the window's.
    if (RzStatusPane4)
        RzStatusPane4->setFixedWidth(std::max(0, width() - 880));
    if (recordsPage_)
        recordsPage_->applyColumnWidths();
}

void TForm1::ClearCardPanel() {
    for (QLineEdit* e : {Edit_Id_Sn, Edit_Id_Name, Edit_Id_Gender, Edit_Id_Folk, Edit_Id_BirthDay,
                         Edit_Id_Agency, Edit_Id_Expire})
        e->clear();
    Memo_Id_Address->clear();
    Image_idcard->clear();
    Image_Person->clear();
    Label_compare_result->clear();
}

// ---------------------------------------------------------------- timers

namespace {
// A timer switched off while its handler works, and on again however the handler ends (a
// failure goes to the general error report; the ticks go on).
class TimerPause {
public:
    explicit TimerPause(QTimer* timer) : timer_(timer) { timer_->stop(); }
    ~TimerPause() {
        if (restart_)
            timer_->start();
    }
    TimerPause(const TimerPause&) = delete;
    TimerPause& operator=(const TimerPause&) = delete;
    void stopForGood() { restart_ = false; }

private:
    QTimer* timer_;
    bool restart_ = true;
};
} // namespace

bool TForm1::serviceQueryRunning() const {
    return composed_->service().queryInFlight;
}

bool TForm1::exchangeRunning() const {
    return recordsPage_ && recordsPage_->ExportRunning();
}

void TForm1::Timer_IdCardTimer() {
    if (station_->activity().cardTicksPaused())
        return;
    TimerPause pause(Timer_IdCard);
    if (station_->cardTick() == CardPoller::TickResult::Stop)
        pause.stopForGood(); // the reader library is unusable: polling ends for this run
    showReviewOffer();
}

void TForm1::Timer_FrameTimer() {
    if (station_->activity().frameTicksPaused())
        return;
    TimerPause pause(Timer_Frame);
    station_->frameTick();
    showReviewOffer();
}

void TForm1::showReviewOffer() {
    const bool offered = station_->reviewOffered().has_value();
    if (reviewButton_->isVisible() != offered)
        reviewButton_->setVisible(offered);
}

void TForm1::reviewClicked() {
    const auto offered = station_->reviewOffered();
    if (!offered || windowFlags_.reviewDialogOpen)
        return;
    windowFlags_.reviewDialogOpen = true;
    const auto closed = qScopeGuard([&] {
        windowFlags_.reviewDialogOpen = false;
        showReviewOffer();
    });
    ReviewDialog dialog(
        *offered, station_->reviewOperator(), ctx_.prompter,
        [this](const ReviewDecision& d) { return station_->submitReview(d); }, this);
    dialog.exec();
}

// ---------------------------------------------------------------- StationDisplay

void TForm1::setReaderConnText(const QString& text, const QColor& color) {
    if (Label_reader_conn->text() != text)
        qCInfo(lcDevice).noquote() << "reader:" << text;
    Label_reader_conn->setText(text);
    Label_reader_conn->setStyleSheet(colorStyle(color));
    // Grows with a long fault text, as far as the column allows.
    const int room = GroupBox2->width() - Label_reader_conn->x();
    Label_reader_conn->resize(
        std::clamp(Label_reader_conn->sizeHint().width(), kReaderConnWidth, room),
        Label_reader_conn->height());
}

void TForm1::setReadResultText(const QString& text, const QColor& color) {
    Label_read_result->setText(text);
    Label_read_result->setStyleSheet(colorStyle(color));
}

void TForm1::showCardTexts(const CardPanelTexts& t) {
    Edit_Id_Name->setText(t.name);
    Edit_Id_Gender->setText(t.gender);
    Edit_Id_Folk->setText(t.folk);
    Edit_Id_BirthDay->setText(t.birthDay);
    Memo_Id_Address->setPlainText(t.address);
    Edit_Id_Sn->setText(t.idNumber);
    Edit_Id_Agency->setText(t.agency);
    Edit_Id_Expire->setText(t.expire);
}

void TForm1::showCardPhoto(const QImage& photo) {
    Image_idcard->setPixmap(QPixmap::fromImage(photo));
}

void TForm1::setProgressText(const QString& text) {
    RzStatusPane3->setText(text);
}
void TForm1::setResultMessageText(const QString& text) {
    RzStatusPane4->setText(text);
}

void TForm1::setCompareResult(const QString& text, const QColor& color) {
    Label_compare_result->setText(text);
    Label_compare_result->setStyleSheet(colorStyle(color));
}

QSize TForm1::videoPanelSize() const {
    return PaintBox_Video->size();
}
void TForm1::showFrame(const QImage& frame) {
    PaintBox_Video->setFrame(frame);
}

void TForm1::showTurnGuide(const TurnGuide& guide) {
    PaintBox_Video->setTurnGuide(guide);
}

void TForm1::showLivePhoto(const QImage& photo) {
    Image_Person->setPixmap(QPixmap::fromImage(photo));
}

void TForm1::setLivePhotoHeight(int imageHeight) {
    liveHeight_ = imageHeight;
    placeLivePhoto();
}

void TForm1::placeLivePhoto() {
    const int column = GroupBox2->height();
    const int room = column - kLiveFrameTop - kBelowLivePhoto - kResultLabelHeight;
    // Before the first frame the designed places stand, as long as the label fits under them.
    if (liveHeight_ < 0 && Label_compare_result->geometry().bottom() < column)
        return;
    const int wanted = liveHeight_ < 0 ? Image_Person->height() : liveHeight_;
    // On a short window the photo shrinks, keeping its proportions, so that the result label
    // stays inside the column.
    const int height = std::clamp(wanted, 0, std::max(0, room));
    const int width = wanted > height && wanted > 0 ? kLiveWidth * height / wanted : kLiveWidth;
    const int left = (kLiveWidth - width) / 2;
    Image_Person->setGeometry(10 + left, kLiveFrameTop + 2, width, height);
    Shape_Person_Photo->setGeometry(8 + left, kLiveFrameTop, width + 4, height + 2);
    RzLine_Id_mid->move(RzLine_Id_mid->x(), kLiveFrameTop + height + 2 + 8);
    Label_compare_result->move(Label_compare_result->x(), RzLine_Id_mid->y() + 28);
    reviewButton_->move(kReviewButtonLeft, Label_compare_result->y() + 2);
}

bool TForm1::eventFilter(QObject* watched, QEvent* event) {
    if (watched == GroupBox2 && event->type() == QEvent::Resize)
        placeLivePhoto();
    return QMainWindow::eventFilter(watched, event);
}

void TForm1::centreOnScreen() {
    const QScreen* s = screen();
    if (!s)
        return;
    const QRect area = s->availableGeometry();
    const QSize frame = frameGeometry().size();
    move(area.x() + std::max(0, (area.width() - frame.width()) / 2),
         area.y() + std::max(0, (area.height() - frame.height()) / 2));
}

} // namespace qv
