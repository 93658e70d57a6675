#include "app/main_window.h"
#include "app/system_info_dialog.h"
#include "app/voice_prompts.h"
#include "app/widget_prompter.h"
#include "core/http_transport.h"
#include "support/scripted_prompter.h"
#include "support/state_test_access.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QSlider>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QWindow>
#include <functional>
#include <gtest/gtest.h>

namespace qv::test {
namespace {

class NoVoice final : public VoicePlayer {
public:
    void play(VoiceClip) override {}
};

// The service as the station sees it through its HTTP client: refused, or a JSON answer.
class FakeService final : public HttpTransport {
public:
    bool reachable = true;
    QByteArray answer =
        R"({"dll_url":"","emsg":"","app_ver":"11","app_url":"http://127.0.0.1/a.zip","adv_reply":""})";
    QStringList actions;
    QStringList advices;
    std::function<void()> duringSend;

    HttpResponse send(const HttpRequest& request) override {
        const QJsonObject body = QJsonDocument::fromJson(request.body).object();
        actions << body["action"].toString();
        advices << body["advice"].toString();
        if (duringSend)
            duringSend();
        HttpResponse r;
        if (!reachable) {
            r.error = "Connection refused";
            return r;
        }
        r.status = 200;
        r.body = answer;
        return r;
    }
};

struct Desk {
    QTemporaryDir dir;
    ScriptedPrompter prompter;
    ManualClock clock{QDateTime(QDate(2026, 5, 4), QTime(9, 30))};
    NoVoice voice;
    StationContext ctx{prompter, clock, {dir.path(), "quorvant", dir.path()}, {}};
    FakeService service;
    std::unique_ptr<TForm1> window;
    bool infoOpenDuringDialog = false;

    explicit Desk(bool online = true, const QByteArray& ini = "[SYSTEM]\nMODE=1\nSENSE=0.82\n") {
        QFile f(ctx.paths.settingsFile());
        f.open(QIODevice::WriteOnly);
        f.write(ini);
        f.close();
        service.reachable = online;
        window = std::make_unique<TForm1>(ctx, &voice);
        window->setTransport(&service);
        window->FormCreate();
        prompter.clear();
        service.actions.clear();
        service.advices.clear();
    }

    // Opens the dialog through the status pane; `act` works the open dialog by object name. A
    // dialog still open afterwards is closed with its close box.
    void open(const std::function<void(TForm3&)>& act, QAction* via = nullptr) {
        bool ran = false;
        // The dialog is worked once it is up: the reply question and its query come first.
        QTimer poll;
        poll.setInterval(5);
        QObject::connect(&poll, &QTimer::timeout, window.get(), [&] {
            QPointer<TForm3> d = window->findChild<TForm3*>("TForm3");
            if (!d || !d->isVisible())
                return;
            poll.stop();
            ran = true;
            infoOpenDuringDialog = window->windowFlags().InfoDialogOpen;
            act(*d);
            if (d && d->isVisible())
                d->close();
        });
        poll.start();
        if (via)
            via->trigger();
        else
            window->RzStatusPane6Click();
        EXPECT_TRUE(ran) << "the dialog did not open";
        EXPECT_FALSE(window->windowFlags().InfoDialogOpen);
    }
    template <class T> static T* child(QWidget& w, const char* name) {
        T* c = w.findChild<T*>(name);
        EXPECT_NE(c, nullptr) << name;
        return c;
    }
    QString pane(const char* name) { return child<QLabel>(*window, name)->text(); }
};

void typeInto(QWidget* w, const QString& text, bool enter) {
    if (auto* e = qobject_cast<QLineEdit*>(w))
        e->clear();
    if (auto* m = qobject_cast<QPlainTextEdit*>(w))
        m->clear();
    // Key clicks know ASCII only; other text arrives as typed input would.
    bool ascii = true;
    for (const QChar c : text)
        ascii = ascii && c.unicode() < 0x80;
    if (ascii)
        QTest::keyClicks(w, text);
    else if (auto* m = qobject_cast<QPlainTextEdit*>(w))
        m->insertPlainText(text);
    if (enter)
        QTest::keyClick(w, Qt::Key_Return);
}

TEST(SystemInfoDialog, OpensWithTheSettingsAndTheCloseBoxChangesNothing) {
    Desk st;
    st.open([&](TForm3& d) {
        EXPECT_EQ(d.windowTitle(), "系统信息");
        EXPECT_EQ(d.size(), QSize(434, 247));
        // A fixed dialog of the main window: no minimise or maximise for a window manager to
        // offer (minimising a dialog takes its main window along), not resizable.
        QWindow* frame = d.windowHandle();
        ASSERT_NE(frame, nullptr);
        EXPECT_EQ(frame->type(), Qt::Dialog);
        EXPECT_FALSE(frame->flags() &
                     (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint));
        EXPECT_TRUE(frame->flags() & Qt::WindowCloseButtonHint);
        EXPECT_EQ(frame->minimumSize(), frame->maximumSize());
        // A window manager that minimises it anyway (and its main window along): both return.
        d.setWindowState(Qt::WindowMinimized);
        st.window->setWindowState(Qt::WindowMinimized);
        EXPECT_TRUE(QTest::qWaitFor([&] { return !d.isMinimized(); }, 2000));
        EXPECT_FALSE(st.window->isMinimized());
        EXPECT_TRUE(d.isVisible());
        EXPECT_EQ(Desk::child<QLineEdit>(d, "Edit_Similar")->text(), "82");
        auto* slider = Desk::child<QSlider>(d, "TrackBar_Threshold");
        EXPECT_EQ(slider->value(), 82);
        auto* append = Desk::child<QToolButton>(d, "SpeedButton_append");
        auto* fillin = Desk::child<QToolButton>(d, "SpeedButton_Fillin");
        EXPECT_TRUE(fillin->isChecked());
        EXPECT_FALSE(append->isChecked());
        EXPECT_TRUE(fillin->styleSheet().contains("black"));
        EXPECT_TRUE(append->styleSheet().contains("grey"));
        EXPECT_TRUE(Desk::child<QCheckBox>(d, "CheckBox_Sound")->isChecked());
        EXPECT_TRUE(Desk::child<QCheckBox>(d, "CheckBox_Liveness")->isChecked());
        EXPECT_TRUE(Desk::child<QCheckBox>(d, "reviewBox")->isChecked());

        // Change everything, then leave by the close box.
        slider->setValue(60);
        EXPECT_EQ(Desk::child<QLineEdit>(d, "Edit_Similar")->text(), "60");
        append->click();
        EXPECT_TRUE(append->isChecked());
        EXPECT_FALSE(fillin->isChecked());
        EXPECT_TRUE(append->styleSheet().contains("black"));
        Desk::child<QCheckBox>(d, "CheckBox_Sound")->setChecked(false);
        Desk::child<QCheckBox>(d, "CheckBox_Liveness")->setChecked(false);
        d.close();
    });
    EXPECT_TRUE(st.infoOpenDuringDialog);
    EXPECT_EQ(st.ctx.settings.Mode, 1);
    EXPECT_FLOAT_EQ(st.ctx.settings.Sense, 0.82f);
    EXPECT_TRUE(st.ctx.settings.Sound);
    EXPECT_TRUE(st.ctx.settings.liveness);
    EXPECT_EQ(st.pane("RzStatusPane5"), "填表模式");
    EXPECT_TRUE(st.service.actions.isEmpty());
}

TEST(SystemInfoDialog, SimilarityFieldEnterAndSave) {
    Desk st(true, "[SYSTEM]\nMODE=0\n");
    // 30 and Enter shows 50 and moves the slider; typing alone leaves the slider.
    st.open([&](TForm3& d) {
        auto* edit = Desk::child<QLineEdit>(d, "Edit_Similar");
        auto* slider = Desk::child<QSlider>(d, "TrackBar_Threshold");
        typeInto(edit, "7", false);
        EXPECT_EQ(slider->value(), 82);
        typeInto(edit, "30", true);
        EXPECT_EQ(edit->text(), "50");
        EXPECT_EQ(slider->value(), 50);
        EXPECT_TRUE(d.isVisible()); // Enter presses no button
        typeInto(edit, "abc", false);
        EXPECT_EQ(edit->text(), ""); // digits only
        typeInto(edit, "123", false);
        EXPECT_EQ(edit->text(), "12"); // two at most
        // Enter without a number: the general error report, the dialog stays.
        edit->clear();
        QTest::keyClick(edit, Qt::Key_Return);
        EXPECT_TRUE(d.isVisible());
        EXPECT_EQ(slider->value(), 50);
    });
    ASSERT_EQ(st.prompter.shown.size(), 1);
    EXPECT_EQ(st.prompter.shown[0].caption, "错误");
    EXPECT_FLOAT_EQ(st.ctx.settings.Sense, 0.82f); // closed by the close box
    st.prompter.clear();

    // 30 and Save without Enter saves 50 %; neither mode pressed saves fill-in mode.
    st.open([&](TForm3& d) {
        typeInto(Desk::child<QLineEdit>(d, "Edit_Similar"), "30", false);
        Desk::child<QToolButton>(d, "SpeedButton_append")->click(); // releases the pressed one
        EXPECT_FALSE(Desk::child<QToolButton>(d, "SpeedButton_append")->isChecked());
        EXPECT_FALSE(Desk::child<QToolButton>(d, "SpeedButton_Fillin")->isChecked());
        Desk::child<QPushButton>(d, "BitBtn_Save")->click();
    });
    EXPECT_EQ(st.ctx.settings.Sense, float(50 / 100.0));
    EXPECT_EQ(st.ctx.settings.Mode, 1);
    EXPECT_EQ(st.pane("RzStatusPane5"), "填表模式");
    EXPECT_EQ(st.pane("RzStatusPane2"), "核验总人次：0/0");
    EXPECT_TRUE(st.prompter.shown.isEmpty());

    // Save without a number: reported; threshold and mode stay, the sound is taken over.
    st.open([&](TForm3& d) {
        Desk::child<QLineEdit>(d, "Edit_Similar")->clear();
        Desk::child<QToolButton>(d, "SpeedButton_append")->click();
        Desk::child<QCheckBox>(d, "CheckBox_Sound")->setChecked(false);
        Desk::child<QCheckBox>(d, "CheckBox_Liveness")->setChecked(false);
        Desk::child<QCheckBox>(d, "reviewBox")->setChecked(false);
        Desk::child<QPushButton>(d, "BitBtn_Save")->click();
    });
    ASSERT_EQ(st.prompter.shown.size(), 1);
    EXPECT_EQ(st.prompter.shown[0].caption, "错误");
    EXPECT_EQ(st.ctx.settings.Mode, 1);
    EXPECT_EQ(st.ctx.settings.Sense, float(50 / 100.0));
    EXPECT_FALSE(st.ctx.settings.Sound);
    EXPECT_FALSE(st.ctx.settings.liveness) << "the check is taken over like the sound";
    EXPECT_FALSE(st.ctx.settings.review) << "the review too";
}

TEST(SystemInfoDialog, FeedbackLengthOneFeedbackPerRunAndTimersIdleMeanwhile) {
    Desk st;
    auto* cardTimer = st.window->findChild<QTimer*>("Timer_IdCard");
    auto* frameTimer = st.window->findChild<QTimer*>("Timer_Frame");
    bool cardTicked = true, frameTicked = true;
    st.service.answer = R"({"emsg":"谢谢","app_ver":"0"})";
    st.service.duringSend = [&] {
        // A tick that does its work switches its own timer off and on again.
        cardTimer->stop();
        frameTimer->stop();
        st.window->Timer_IdCardTimer();
        st.window->Timer_FrameTimer();
        cardTicked = cardTimer->isActive();
        frameTicked = frameTimer->isActive();
    };
    st.open([&](TForm3& d) {
        auto* memo = Desk::child<QPlainTextEdit>(d, "Memo_FeedBack");
        auto* send = Desk::child<QPushButton>(d, "BitBtn_FeedBack");
        EXPECT_TRUE(Desk::child<QWidget>(d, "Panel_FeedBack")->isEnabled());
        for (const char* refused : {"ok", " \t ", "a b"}) {
            typeInto(memo, refused, false);
            send->click();
            EXPECT_TRUE(d.isVisible()) << refused;
        }
        typeInto(memo, QString(50, QChar(u'长')), true);
        EXPECT_EQ(memo->toPlainText(), QString(40, QChar(u'长'))); // 40 at most, no line break
        typeInto(memo, "好;用;", false);
        EXPECT_EQ(memo->toPlainText().size(), 4);
        send->click();
    });
    EXPECT_EQ(st.prompter.texts(), QStringList({"字数太少，请补充", "内容不能为空",
                                                "字数太少，请补充", "您的留言已收到！谢谢"}));
    EXPECT_EQ(st.service.actions, QStringList{"advise"});
    EXPECT_EQ(st.service.advices, QStringList{"好；用；"});
    EXPECT_EQ(st.window->service().FeedbackText, "好；用；");
    EXPECT_TRUE(st.window->service().FeedbackSent);
    EXPECT_FALSE(cardTicked);
    EXPECT_FALSE(frameTicked);

    // Later openings: the panel is disabled and shows the sent text.
    st.service.duringSend = nullptr;
    st.open([&](TForm3& d) {
        EXPECT_FALSE(Desk::child<QWidget>(d, "Panel_FeedBack")->isEnabled());
        EXPECT_EQ(Desk::child<QPlainTextEdit>(d, "Memo_FeedBack")->toPlainText(), "好；用；");
    });
    // Outside a query the ticks do their work again.
    frameTimer->stop();
    st.window->Timer_FrameTimer();
    EXPECT_TRUE(frameTimer->isActive());
}

TEST(SystemInfoDialog, FeedbackThatCannotBeSentHidesTheOffersNextTime) {
    Desk st;
    StateTestAccess::devices(st.window->station()).ReaderConnected =
        StateTestAccess::devices(st.window->station()).CameraOpen = true;
    st.open([&](TForm3& d) {
        EXPECT_TRUE(Desk::child<QPushButton>(d, "Button_Dll")->isVisibleTo(&d));
        EXPECT_TRUE(Desk::child<QPushButton>(d, "Button_App_Update")->isVisibleTo(&d));
        st.service.reachable = false;
        typeInto(Desk::child<QPlainTextEdit>(d, "Memo_FeedBack"), "四个字的", false);
        Desk::child<QPushButton>(d, "BitBtn_FeedBack")->click();
    });
    EXPECT_EQ(st.prompter.texts(), QStringList({"网络通信故障！", "网络传输错误，请重试！"}));
    EXPECT_TRUE(st.window->service().FeedbackSent);
    EXPECT_FALSE(st.window->service().ServiceOnline);
    st.open([&](TForm3& d) {
        EXPECT_FALSE(Desk::child<QPushButton>(d, "Button_Dll")->isVisibleTo(&d));
        EXPECT_FALSE(Desk::child<QPushButton>(d, "Button_App_Update")->isVisibleTo(&d));
        EXPECT_FALSE(Desk::child<QWidget>(d, "Panel_FeedBack")->isEnabled());
    });
}

TEST(SystemInfoDialog, UpdateButtonsFollowTheServiceAndTheDevices) {
    {
        Desk st(false); // no service at start-up
        EXPECT_FALSE(st.window->service().ServiceOnline);
        StateTestAccess::devices(st.window->station()).ReaderConnected =
            StateTestAccess::devices(st.window->station()).CameraOpen = true;
        st.open([&](TForm3& d) {
            EXPECT_FALSE(Desk::child<QPushButton>(d, "Button_Dll")->isVisibleTo(&d));
            EXPECT_FALSE(Desk::child<QPushButton>(d, "Button_App_Update")->isVisibleTo(&d));
            EXPECT_FALSE(Desk::child<QWidget>(d, "Panel_FeedBack")->isEnabled());
        });
    }
    Desk st; // online, offering version 11 with an address; no reader or camera
    ServiceState& svc = st.window->service();
    EXPECT_EQ(svc.OfferedAppVersion, 11);
    auto visible = [&](const char* name) {
        bool v = false;
        st.open([&](TForm3& d) { v = Desk::child<QPushButton>(d, name)->isVisibleTo(&d); });
        return v;
    };
    EXPECT_TRUE(visible("Button_App_Update"));
    EXPECT_FALSE(visible("Button_Dll"));
    StateTestAccess::devices(st.window->station()).ReaderConnected = true;
    EXPECT_FALSE(visible("Button_Dll"));
    StateTestAccess::devices(st.window->station()).CameraOpen = true;
    EXPECT_TRUE(visible("Button_Dll"));
    svc.AppUpdateUrl = "  ";
    EXPECT_FALSE(visible("Button_App_Update"));
    svc.AppUpdateUrl = "http://127.0.0.1/a.zip";
    svc.OfferedAppVersion = 10;
    EXPECT_FALSE(visible("Button_App_Update"));
    svc.OfferedAppVersion = 11;

    // Leaving by "更新应用" with the sound unticked turns the prompts off too; the menu opens it.
    st.open(
        [&](TForm3& d) {
            Desk::child<QCheckBox>(d, "CheckBox_Sound")->setChecked(false);
            Desk::child<QPushButton>(d, "Button_App_Update")->click();
        },
        st.window->findChild<QAction*>("PMN_INFO"));
    EXPECT_FALSE(st.ctx.settings.Sound);
    EXPECT_EQ(st.ctx.settings.Mode, 1);
}

TEST(SystemInfoDialog, WaitingReplyIsAskedBeforeTheDialog) {
    Desk st;
    ServiceState& svc = st.window->service();
    svc.FeedbackReply = "已处理";
    st.prompter.answerNext(PromptButton::No);
    st.open([](TForm3&) {});
    ASSERT_EQ(st.prompter.shown.size(), 1);
    EXPECT_EQ(st.prompter.shown[0].caption, "提示信息");
    EXPECT_EQ(st.prompter.shown[0].text, "收到回复信息： \n已处理\n\n 确认信息吗？ ");
    EXPECT_EQ(st.prompter.shown[0].buttons, PromptButton::Yes | PromptButton::No);
    EXPECT_EQ(svc.FeedbackReply, "已处理");
    EXPECT_TRUE(st.service.actions.isEmpty());

    st.prompter.clear();
    st.prompter.answerNext(PromptButton::Yes);
    st.service.reachable = false;
    st.open([](TForm3&) {});
    EXPECT_EQ(st.service.actions, QStringList{"advfb"});
    EXPECT_EQ(svc.FeedbackReply, ""); // cleared whatever the outcome
    EXPECT_FALSE(svc.ServiceOnline);
}

TEST(SystemInfoDialog, MalformedAnswerAbandonsTheFeedbackWithTheErrorBox) {
    Desk st;
    st.service.answer = "[1,2]";
    st.open([&](TForm3& d) {
        typeInto(Desk::child<QPlainTextEdit>(d, "Memo_FeedBack"), "问题反馈", false);
        Desk::child<QPushButton>(d, "BitBtn_FeedBack")->click();
    });
    ASSERT_EQ(st.prompter.shown.size(), 1);
    EXPECT_EQ(st.prompter.shown[0].caption, "错误");
    EXPECT_TRUE(st.window->service().ServiceOnline); // nothing else changes
    EXPECT_FALSE(st.window->service().FeedbackSent);
}

TEST(SystemInfoDialog, ServiceTextsAreShownAsPlainText) {
    WidgetPrompter prompter;
    QString shown;
    Qt::TextFormat format = Qt::AutoText;
    QTimer::singleShot(50, [&] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) {
                shown = box->text();
                format = box->textFormat();
                box->accept();
            }
    });
    prompter.information("提示", "您的留言已收到！<b>谢谢</b><img src=x>");
    EXPECT_EQ(shown, "您的留言已收到！<b>谢谢</b><img src=x>");
    EXPECT_EQ(format, Qt::PlainText);
}

} // namespace
} // namespace qv::test
