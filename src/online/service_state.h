#pragma once

#include <QString>
#include <cstdint>

namespace qv {

// What the station knows about its service. One instance for the run, starting empty; nothing of
// it is stored. The comparison counter and the machine identifier live in the station state.
struct ServiceState {
    bool ServiceOnline = false; // the last query was answered with a JSON object
    QString ServiceMessage;     // "emsg" of the last answer; empty means accepted
    int32_t OfferedAppVersion = 0;
    QString AppUpdateUrl;
    QString ComponentUpdateUrl;    // deciphered
    QString FeedbackText;          // the operator's feedback of this run, sent with every query
    QString FeedbackReply;         // the service's reply, waiting to be shown
    bool FeedbackSent = false;     // one feedback per run
    bool AppUpdatePending = false; // an update was staged in this run; installed after the exit

    // True for the whole of a query; the station's timers do nothing meanwhile.
    bool queryInFlight = false;
};

} // namespace qv
