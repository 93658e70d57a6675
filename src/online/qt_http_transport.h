#pragma once

#include "core/http_transport.h"

namespace qv {

// HttpTransport over Qt Network. Each exchange runs on a short-lived thread of its own with its
// own event loop, so the caller's thread, the GUI thread included, stays blocked: no timer or
// click of the caller is handled while a request is in flight.
class QtHttpTransport final : public HttpTransport {
public:
    HttpResponse send(const HttpRequest& request) override;
};

} // namespace qv
