// The executor's settings, read once from the environment at start-up into
// the ClientOptions that the request handler and the runner build their
// clients with: the private-target guard and the response body limit. Owned
// by the config package. Reads the process environment: call it from
// start-up, before other threads start.
#pragma once

#include "internal/http/client.hpp"

namespace velquin::config {

// The setting that lets a team server's executor reach listed private
// ranges: addresses or CIDR ranges, comma-separated; none by default.
inline constexpr const char* kAllowPrivateRequestRanges = "ALLOW_PRIVATE_REQUEST_RANGES";

// A team server (`serverMode`) always has the guard on, and lets through
// only the ranges of ALLOW_PRIVATE_REQUEST_RANGES (entries that do not parse
// are logged and ignored). Elsewhere the guard is on when DEPLOYMENT_MODE is
// exactly "server" and ALLOW_PRIVATE_REQUEST_TARGETS is not "true" in any
// letter case. The body limit is MAX_RESPONSE_BODY_BYTES when that is a
// base-10 integer above 0, else the executor's default.
httpclient::ClientOptions LoadExecutorOptions(bool serverMode);

}  // namespace velquin::config
