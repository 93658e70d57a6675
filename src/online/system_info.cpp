#include "system_info.h"

#include "core/prompter.h"

#include <QList>

namespace qv {

SystemInfoView SystemInformation::openingView() const {
    const StationSettings& s = deps_.settings;
    const ServiceState& svc = deps_.service;
    SystemInfoView v;
    v.fillInPressed = s.Mode != 0;
    v.appendPressed = !v.fillInPressed;
    v.percent = thresholdPercent(s);
    if (svc.ServiceOnline) {
        v.dllButtonVisible = deps_.readerConnected && deps_.cameraOpen;
        v.appButtonVisible =
            deps_.appVersion < svc.OfferedAppVersion && !svc.AppUpdateUrl.trimmed().isEmpty();
    }
    v.feedbackText = svc.FeedbackText;
    v.feedbackEnabled = svc.ServiceOnline && !svc.FeedbackSent;
    v.sound = s.Sound;
    v.liveness = s.liveness;
    v.review = s.review;
    return v;
}

void SystemInformation::askReply() {
    ServiceState& svc = deps_.service;
    if (svc.FeedbackReply.isEmpty())
        return;
    PromptRequest r;
    r.caption = QStringLiteral("提示信息");
    r.text = QStringLiteral("收到回复信息： \n") + svc.FeedbackReply +
             QStringLiteral("\n\n 确认信息吗？ ");
    r.icon = PromptIcon::Information;
    r.buttons = PromptButton::Yes | PromptButton::No;
    r.defaultButton = PromptButton::Yes;
    r.owner = PromptOwner::MainWindow;
    if (deps_.prompter.ask(r) != PromptButton::Yes)
        return;
    svc.ServiceOnline = deps_.queryService(QStringLiteral("advfb"));
    svc.FeedbackReply.clear();
}

QString SystemInformation::feedbackRefusal(const QString& memoText) {
    // Blanks and control characters at either end do not count.
    qsizetype begin = 0, end = memoText.size();
    auto blank = [&](qsizetype i) { return memoText[i].unicode() <= 0x20; };
    while (begin < end && blank(begin))
        ++begin;
    while (end > begin && blank(end - 1))
        --end;
    const qsizetype length = QStringView(memoText).mid(begin, end - begin).toUcs4().size();
    if (length == 0)
        return QStringLiteral("内容不能为空");
    if (length < 4)
        return QStringLiteral("字数太少，请补充");
    return {};
}

QString SystemInformation::feedbackToSend(const QString& memoText) {
    QString text = memoText;
    return text.replace(QLatin1Char(';'), QStringLiteral("；"));
}

void SystemInformation::carryOut(const SystemInfoChoice& c) {
    StationSettings& s = deps_.settings;
    ServiceState& svc = deps_.service;
    s.Sound = c.sound;
    s.liveness = c.liveness;
    s.review = c.review;

    if (c.fg_btn_dll_update) {
        if (deps_.updateEngineComponent)
            deps_.updateEngineComponent();
    } else if (c.fg_btn_save) {
        saveThresholdAndMode(s, similarityPercent(c.similarText), c.appendPressed);
        if (deps_.settingsSaved)
            deps_.settingsSaved();
    } else if (c.fg_btn_feedback) {
        svc.FeedbackText = feedbackToSend(c.memoText);
        svc.ServiceOnline = deps_.queryService(QStringLiteral("advise"));
        svc.FeedbackSent = true;
        if (svc.ServiceOnline)
            deps_.prompter.information(QStringLiteral("提示"),
                                       QStringLiteral("您的留言已收到！") + svc.ServiceMessage);
        else
            deps_.prompter.error(QStringLiteral("提示"), QStringLiteral("网络传输错误，请重试！"));
    } else if (c.fg_btn_app_update) {
        if (deps_.checkAppUpdate)
            deps_.checkAppUpdate();
    }
}

} // namespace qv
