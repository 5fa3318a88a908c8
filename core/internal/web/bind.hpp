// Route handlers that call a member of a handler object, the one way the API
// binds its routes: g.GET("/items", web::Bind(h, &ItemHandler::GetAll)). A
// route's own middleware goes before it in RouterGroup::Handle's list.
//
// The handler object is not owned: it must outlive the engine whose route
// table holds the bound handler. The bound handler adds no state of its own,
// so it is as thread-safe as the member it calls.
#pragma once

#include "internal/web/web.hpp"

namespace velquin::web {

template <typename H>
HandlerFunc Bind(H* h, void (H::*member)(Context&)) {
  return [h, member](Context& c) { (h->*member)(c); };
}

}  // namespace velquin::web
