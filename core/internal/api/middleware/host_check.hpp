// The desktop sidecar's DNS-rebinding guard: a request whose Host is not a
// loopback name or address gets no answer from any other step. Owned by the
// middleware package; the router installs it first in desktop mode. The step
// holds no state, so it runs on many request threads at once.
#pragma once

#include <string_view>

#include "internal/web/web.hpp"

namespace velquin::middleware {

// A loopback name or address with an optional numeric port: localhost,
// 127.0.0.0/8 in dotted decimal, [::1]. Anything else, an empty text
// included, is not.
bool IsLoopbackHost(std::string_view host_header);

// Refuses with 403 "Host not allowed" a request whose Host header, or
// absolute-form target, is not IsLoopbackHost.
web::HandlerFunc HostCheck();

}  // namespace velquin::middleware
