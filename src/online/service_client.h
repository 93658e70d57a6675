#pragma once

#include "core/errors.h"
#include "core/http_transport.h"
#include "service_settings.h"
#include "service_state.h"

#include <QString>
#include <cstdint>

namespace qv {

class Prompter;

// The small "数据加载" window around a query: shown before the request goes out, closed when the
// exchange ends and before any box. While the answer is awaited the GUI thread serves no events,
// so nothing else of the station runs inside a query; keepAlive, called about every 40 ms
// meanwhile, is where the window animates and paints itself.
class WaitingIndicator {
public:
    virtual ~WaitingIndicator() = default;
    virtual void showWaiting() = 0;
    virtual void keepAlive() noexcept {}
    virtual void closeWaiting() = 0;
};

// An answer the station cannot take: a JSON value that is no object, nested too deep, a taken
// member that is neither text nor number, or an "app_ver" that is no number. The asking
// operation is abandoned; text() is for the operator.
class ServiceAnswerError : public StationError {
public:
    using StationError::StationError;
};

// The station's one exchange with its service: a POST of five JSON members, a JSON object back
// whose members refresh the service state.
class ServiceClient {
public:
    struct Deps {
        HttpTransport& transport;
        Prompter& prompter;
        ServiceState& service;
        const int64_t& comparisonCount;
        const QString& machineId;
        WaitingIndicator* waiting = nullptr;
    };

    ServiceClient(Deps deps, ServiceSettings settings);

    // Sends one query with the action word and takes the answer. True for HTTP 200 with a JSON
    // object. A transfer failure shows "网络通信故障！", another status "网络通信异常！", a body
    // that is no JSON nothing; all three return false. Throws ServiceAnswerError for an answer it
    // cannot take, keeping the members taken before the faulty one. A call made while another is
    // in flight sends nothing and returns false. The answer is bounded (64 KB) and a redirect
    // to another origin is a transfer failure.
    bool QueryService(const QString& action);

    // The start-up query: ServiceOnline := QueryService("regist"). Throws as QueryService.
    void queryAtStartUp();

    const ServiceSettings& settings() const { return settings_; }

private:
    // Takes the answer into the service state. False when it is no JSON at all; a JSON answer
    // the station cannot take throws ServiceAnswerError.
    bool takeAnswer(const QByteArray& body);

    Deps deps_;
    ServiceSettings settings_;
};

} // namespace qv
