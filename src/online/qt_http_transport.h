#pragma once

#include "core/http_transport.h"

namespace qv {

// HttpTransport over Qt Network. Each exchange runs on a short-lived thread of its own with its
// own event loop. The caller's thread stays blocked, unless the request asks it to serve its
// events meanwhile (never user input).
class QtHttpTransport final : public HttpTransport {
public:
    HttpResponse send(const HttpRequest& request) override;
};

} // namespace qv
