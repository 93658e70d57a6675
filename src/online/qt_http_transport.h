#pragma once

#include "core/http_transport.h"

#include <memory>
#include <mutex>
#include <vector>

namespace qv {

// HttpTransport over Qt Network, one for the station's run, shared by the service queries and
// the downloads. Its exchanges run as events on a network thread that holds one
// QNetworkAccessManager, reused from exchange to exchange, so a time-out or an abort ends an
// exchange at once. Qt's own HTTP thread behind that manager may still be busy with an answer
// that was cut off (a flood of tiny chunks keeps it from taking the abort): the manager of such an
// exchange is set aside, the next exchange gets a new one, and the old one is destroyed on its
// own thread once its last exchange has ended. The caller's thread stays blocked, serving no
// events; a request may ask for a call now and then meanwhile (an animation). Destroy the
// transport only when no send() is running.
class QtHttpTransport final : public HttpTransport {
public:
    QtHttpTransport();
    ~QtHttpTransport() override;
    QtHttpTransport(const QtHttpTransport&) = delete;
    QtHttpTransport& operator=(const QtHttpTransport&) = delete;

    HttpResponse send(const HttpRequest& request) override;

private:
    struct Host;
    void setAside(const std::shared_ptr<Host>& host); // under mutex_

    std::mutex mutex_;
    std::shared_ptr<Host> current_;            // the manager exchanges go to
    std::vector<std::shared_ptr<Host>> hosts_; // every manager thread not yet joined
};

} // namespace qv
