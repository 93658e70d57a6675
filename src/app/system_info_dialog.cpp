#include "system_info_dialog.h"

#include "core/guarded_connect.h"
#include "core/prompter.h"

#include <QCheckBox>
#include <QFrame>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QScreen>
#include <QSlider>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace qv {

namespace {

constexpr int kMemoLimit = 40;

QFont dialogFont(int pixels) {
    QFont f;
    f.setFamilies({"Segoe UI", "WenQuanYi Micro Hei", "Noto Sans CJK SC", "Sans Serif"});
    f.setPixelSize(pixels);
    return f;
}

void captionColour(QWidget* w, const char* colour) {
    w->setStyleSheet(QStringLiteral("color: %1;").arg(QLatin1String(colour)));
}

} // namespace

TForm3::TForm3(const SystemInfoView& view, Prompter& prompter, QWidget* mainWindow)
    // A fixed dialog of the main window: title and close box only.
    : QDialog(mainWindow, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                              Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint),
      prompter_(prompter) {
    setObjectName("TForm3");
    FormCreate();
    build(view);
}

void TForm3::FormCreate() {
    fg_btn_app_update = fg_btn_dll_update = fg_btn_save = fg_btn_feedback = false;
}

void TForm3::build(const SystemInfoView& view) {
    setWindowTitle("系统信息");
    setFixedSize(434, 247);
    setFont(dialogFont(12));
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Qt::white);
    setPalette(pal);
    const QFont text = dialogFont(15);

    auto button = [&](const char* name, const QString& caption, QRect g, QWidget* parent) {
        auto* b = new QPushButton(caption, parent);
        b->setObjectName(name);
        b->setFont(text);
        b->setGeometry(g);
        // Enter in the similarity field must not press a button.
        b->setAutoDefault(false);
        b->setDefault(false);
        return b;
    };
    auto line = [&](const char* name, int y) {
        auto* l = new QFrame(this);
        l->setObjectName(name);
        l->setGeometry(0, y, 434, 1);
        l->setStyleSheet(
            QStringLiteral("QFrame#%1 { background: silver; border: none; }").arg(name));
        return l;
    };
    auto label = [&](const char* name, const QString& caption, int x, int y, const char* colour) {
        auto* l = new QLabel(caption, this);
        l->setObjectName(name);
        l->setFont(text);
        l->move(x, y);
        l->adjustSize();
        if (colour)
            captionColour(l, colour);
        return l;
    };

    Button_App_Update = button("Button_App_Update", "更新应用", {255, 12, 80, 28}, this);
    Button_Dll = button("Button_Dll", "更新组件", {346, 48, 80, 28}, this);
    RzLine_Top = line("RzLine_Top", 0);
    RzLine_Mid = line("RzLine_Mid", 83);
    RzLine_Bott = line("RzLine_Bott", 171);

    Label1 = label("Label1", "人证相似度值：", 8, 102, "grey");
    TrackBar_Threshold = new QSlider(Qt::Horizontal, this);
    TrackBar_Threshold->setObjectName("TrackBar_Threshold");
    TrackBar_Threshold->setGeometry(124, 94, 237, 31);
    TrackBar_Threshold->setRange(50, 99);
    TrackBar_Threshold->setTickPosition(QSlider::TicksAbove);
    Edit_Similar = new QLineEdit(this);
    Edit_Similar->setObjectName("Edit_Similar");
    Edit_Similar->setGeometry(369, 102, 41, 23);
    Edit_Similar->setAlignment(Qt::AlignCenter);
    Edit_Similar->setMaxLength(2);
    Edit_Similar->setValidator(
        new QRegularExpressionValidator(QRegularExpression("[0-9]*"), Edit_Similar));
    Edit_Similar->setFont(dialogFont(12));
    Edit_Similar->installEventFilter(this);
    Label2 = label("Label2", "%", 415, 103, nullptr);

    Label3 = label("Label3", "核验模式：", 8, 142, "grey");
    auto toggle = [&](const char* name, const QString& caption, const QString& hint, int x) {
        auto* b = new QToolButton(this);
        b->setObjectName(name);
        b->setText(caption);
        b->setToolTip(hint);
        b->setFont(text);
        b->setCheckable(true);
        b->setAutoRaise(true);
        b->setGeometry(x, 137, 50, 28);
        return b;
    };
    SpeedButton_append = toggle("SpeedButton_append", "追加", "按时间顺序记录核验结果", 85);
    SpeedButton_Fillin = toggle("SpeedButton_Fillin", "填表", "按导入的人员名单记录核验结果", 135);
    CheckBox_Sound = new QCheckBox("声音提示", this);
    CheckBox_Sound->setObjectName("CheckBox_Sound");
    CheckBox_Sound->setFont(text);
    CheckBox_Sound->move(200, 142);
    CheckBox_Sound->adjustSize();
    CheckBox_Liveness = new QCheckBox("活体检测", this);
    CheckBox_Liveness->setObjectName("CheckBox_Liveness");
    CheckBox_Liveness->setToolTip("比对通过后请被核验人转头，识别举在相机前的照片");
    CheckBox_Liveness->setFont(text);
    // The mode row is full: the check sits in the free upper left, above the threshold.
    CheckBox_Liveness->move(8, 52);
    CheckBox_Liveness->adjustSize();
    reviewBox = new QCheckBox("人工核验", this);
    reviewBox->setObjectName("reviewBox");
    reviewBox->setToolTip("核验失败后由工作人员人工核验，结果记在核验记录旁");
    reviewBox->setFont(text);
    reviewBox->move(CheckBox_Liveness->geometry().right() + 24, 52);
    reviewBox->adjustSize();
    BitBtn_Save = button("BitBtn_Save", "保存设置", {346, 136, 80, 28}, this);

    Panel_FeedBack = new QWidget(this);
    Panel_FeedBack->setObjectName("Panel_FeedBack");
    Panel_FeedBack->setGeometry(0, 182, 434, 65);
    Memo_FeedBack = new QPlainTextEdit(Panel_FeedBack);
    Memo_FeedBack->setObjectName("Memo_FeedBack");
    Memo_FeedBack->setGeometry(8, 2, 330, 52);
    Memo_FeedBack->setToolTip("字数限制40");
    Memo_FeedBack->setFont(text);
    Memo_FeedBack->installEventFilter(this);
    BitBtn_FeedBack =
        button("BitBtn_FeedBack", "反馈意见\n提出建议", {346, 1, 80, 54}, Panel_FeedBack);

    // The mode buttons: one group in which neither may be pressed.
    connectGuarded(SpeedButton_append, &QToolButton::clicked, this, prompter_,
                   [this](bool pressed) {
                       if (pressed)
                           SpeedButton_Fillin->setChecked(false);
                       SpeedButton_appendClick();
                   });
    connectGuarded(SpeedButton_Fillin, &QToolButton::clicked, this, prompter_,
                   [this](bool pressed) {
                       if (pressed)
                           SpeedButton_append->setChecked(false);
                       SpeedButton_FillinClick();
                   });
    connectGuarded(TrackBar_Threshold, &QSlider::valueChanged, this, prompter_,
                   &TForm3::TrackBar_ThresholdChange);
    connectGuarded(BitBtn_Save, &QPushButton::clicked, this, prompter_, &TForm3::BitBtn_SaveClick);
    connectGuarded(Button_App_Update, &QPushButton::clicked, this, prompter_,
                   &TForm3::Button_App_UpdateClick);
    connectGuarded(Button_Dll, &QPushButton::clicked, this, prompter_, &TForm3::Button_DllClick);
    connectGuarded(BitBtn_FeedBack, &QPushButton::clicked, this, prompter_,
                   &TForm3::BitBtn_FeedBackClick);
    connectGuarded(Memo_FeedBack, &QPlainTextEdit::textChanged, this, prompter_, [this] {
        // At most 40 characters and one line, also for pasted text.
        QString t = Memo_FeedBack->toPlainText();
        QString kept = t;
        kept.replace(QLatin1Char('\n'), QString()).replace(QChar::ParagraphSeparator, QString());
        if (kept.size() > kMemoLimit)
            kept.truncate(kMemoLimit);
        if (kept != t) {
            QSignalBlocker block(Memo_FeedBack);
            Memo_FeedBack->setPlainText(kept);
            QTextCursor c = Memo_FeedBack->textCursor();
            c.movePosition(QTextCursor::End);
            Memo_FeedBack->setTextCursor(c);
        }
    });

    // Opening: mode, threshold, update buttons, feedback panel, sound.
    if (view.fillInPressed) {
        SpeedButton_Fillin->setChecked(true);
        SpeedButton_FillinClick();
    } else {
        SpeedButton_append->setChecked(true);
        SpeedButton_appendClick();
    }
    TrackBar_Threshold->setValue(view.percent);
    Edit_Similar->setText(QString::number(TrackBar_Threshold->value()));
    Button_Dll->setVisible(view.dllButtonVisible);
    Button_App_Update->setVisible(view.appButtonVisible);
    Memo_FeedBack->setPlainText(view.feedbackText);
    Panel_FeedBack->setEnabled(view.feedbackEnabled);
    if (view.feedbackEnabled) {
        Memo_FeedBack->setStyleSheet("QPlainTextEdit { color: grey; }");
    } else {
        Memo_FeedBack->setStyleSheet("QPlainTextEdit { color: #d3d3d3; }");
        QPalette p = BitBtn_FeedBack->palette();
        p.setColor(QPalette::Disabled, QPalette::ButtonText,
                   p.color(QPalette::Disabled, QPalette::Text));
        BitBtn_FeedBack->setPalette(p);
    }
    CheckBox_Sound->setChecked(view.sound);
    CheckBox_Liveness->setChecked(view.liveness);
    reviewBox->setChecked(view.review);

    if (const QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
}

void TForm3::changeEvent(QEvent* event) {
    QDialog::changeEvent(event);
    // Some window managers (openbox) offer to minimise any dialog, whatever its hints, and then
    // minimise its main window along with it: the station would vanish behind a hidden modal
    // dialog. Both come straight back.
    if (event->type() != QEvent::WindowStateChange || !isMinimized())
        return;
    QTimer::singleShot(0, this, [this] {
        if (QWidget* main = parentWidget() ? parentWidget()->window() : nullptr;
            main && main->isMinimized())
            main->showNormal();
        showNormal();
        raise();
        activateWindow();
    });
}

bool TForm3::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        const bool enter = key == Qt::Key_Return || key == Qt::Key_Enter;
        if (watched == Edit_Similar && enter) {
            Edit_SimilarKeyDown();
            return true;
        }
        if (watched == Memo_FeedBack && enter)
            return true; // one line only
    }
    return QDialog::eventFilter(watched, event);
}

void TForm3::TrackBar_ThresholdChange() {
    Edit_Similar->setText(QString::number(TrackBar_Threshold->value()));
}

void TForm3::Edit_SimilarKeyDown() {
    try {
        const int percent = similarityPercent(Edit_Similar->text());
        Edit_Similar->setText(QString::number(percent));
        QSignalBlocker block(TrackBar_Threshold);
        TrackBar_Threshold->setValue(percent);
    } catch (const NotANumberError& e) {
        prompter_.error("错误", e.text());
    }
}

void TForm3::SpeedButton_appendClick() {
    captionColour(SpeedButton_append, "black");
    captionColour(SpeedButton_Fillin, "grey");
}

void TForm3::SpeedButton_FillinClick() {
    captionColour(SpeedButton_Fillin, "black");
    captionColour(SpeedButton_append, "grey");
}

void TForm3::BitBtn_SaveClick() {
    fg_btn_save = true;
    accept();
}

void TForm3::Button_App_UpdateClick() {
    fg_btn_app_update = true;
    accept();
}

void TForm3::Button_DllClick() {
    fg_btn_dll_update = true;
    accept();
}

void TForm3::BitBtn_FeedBackClick() {
    const QString refusal = SystemInformation::feedbackRefusal(Memo_FeedBack->toPlainText());
    if (!refusal.isEmpty()) {
        prompter_.information("提示", refusal);
        return;
    }
    fg_btn_feedback = true;
    accept();
}

SystemInfoChoice TForm3::choice() const {
    SystemInfoChoice c;
    c.sound = CheckBox_Sound->isChecked();
    c.liveness = CheckBox_Liveness->isChecked();
    c.review = reviewBox->isChecked();
    c.similarText = Edit_Similar->text();
    c.memoText = Memo_FeedBack->toPlainText();
    c.appendPressed = SpeedButton_append->isChecked();
    c.fg_btn_app_update = fg_btn_app_update;
    c.fg_btn_dll_update = fg_btn_dll_update;
    c.fg_btn_save = fg_btn_save;
    c.fg_btn_feedback = fg_btn_feedback;
    return c;
}

} // namespace qv
