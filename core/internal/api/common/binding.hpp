// What the handlers share from the web layer: the body reader and the error
// answer. The caller that authentication put into the context is read through
// internal/caller. Pure functions over one request's context; not shared
// between threads.
#pragma once

#include "internal/web/body_reader.hpp"
#include "internal/web/web.hpp"

namespace velquin::api {

using web::BodyReader;
using web::Fail;

}  // namespace velquin::api
