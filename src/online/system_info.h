#pragma once

#include "core/errors.h"
#include "core/version.h"
#include "service_state.h"
#include "settings/station_settings.h"
#include "settings/threshold_rules.h"

#include <QString>
#include <functional>

namespace qv {

class Prompter;

// What the system information dialog shows when it opens.
struct SystemInfoView {
    bool appendPressed = false;
    bool fillInPressed = false;
    int percent = 82;
    bool dllButtonVisible = false;
    bool appButtonVisible = false;
    bool feedbackEnabled = false;
    QString feedbackText;
    bool sound = true;
    bool liveness = true;
    bool review = true;
};

// What the dialog hands back when it closes with OK.
struct SystemInfoChoice {
    bool sound = true;
    bool liveness = true;
    bool review = true;
    QString similarText;
    QString memoText;
    bool appendPressed = false;
    bool fg_btn_app_update = false;
    bool fg_btn_dll_update = false;
    bool fg_btn_save = false;
    bool fg_btn_feedback = false;
};

// The dialog's rules without the dialog: what it shows, the reply question, and the one action
// carried out after it closed. The threshold and mode rules are the settings' own.
class SystemInformation {
public:
    struct Deps {
        StationSettings& settings;
        ServiceState& service;
        Prompter& prompter;
        bool readerConnected = false;
        bool cameraOpen = false;
        int32_t appVersion = Version::program().tenths();
        std::function<bool(const QString& action)> queryService;
        std::function<void()> updateEngineComponent; // manual
        std::function<void()> checkAppUpdate;
        std::function<void()> settingsSaved; // re-render the counter and mode panes
    };

    explicit SystemInformation(Deps deps) : deps_(std::move(deps)) {}

    SystemInfoView openingView() const;
    // A waiting reply is shown before the dialog; Yes acknowledges it with "advfb".
    void askReply();
    // Takes over the choice of an OK close and carries out the first action that applies.
    // Throws NotANumberError for a save without a number (the sound is taken over already) and
    // whatever the query throws.
    void carryOut(const SystemInfoChoice& choice);

    // Why a feedback cannot go, or empty when it can.
    static QString feedbackRefusal(const QString& memoText);
    // The feedback as the service gets it: every ";" full-width.
    static QString feedbackToSend(const QString& memoText);

private:
    Deps deps_;
};

} // namespace qv
