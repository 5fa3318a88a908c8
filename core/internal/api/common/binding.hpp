// What the handlers share: the body reader and error answer (from web), and
// the caller that authentication put into the context. Pure functions over
// one request's context; not shared between threads.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "internal/web/body_reader.hpp"
#include "internal/web/web.hpp"

namespace velquin::api {

using web::BodyReader;
using web::Fail;

// The context's `user_id`, else the query parameter `user_id` (even empty),
// else "mock-user-id".
std::string resolveUserID(const web::Context& c);

// The caller that authentication put into the context. None in desktop mode,
// where no authentication step runs: ownership checks that only a team
// server needs key on it.
std::optional<std::string> authenticatedUserID(const web::Context& c);

// The organization of the access key the caller signed in with; none for
// every other kind of caller.
std::optional<std::string> accessKeyOrganization(const web::Context& c);

}  // namespace velquin::api
