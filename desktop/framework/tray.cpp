// The tray icon commands (group "tray"): icons the page makes in the desktop's
// system tray, held as resources of the application and found by their id.
// GTK 3 reaches the X11 tray through its status icon (XEmbed); the API is
// deprecated but it is the only tray GTK 3 offers, so its calls are wrapped.
// A click reaches every page's listeners of the "tray" event, and the
// callback the page gave when it made the icon.
#include "desktop/framework/app_internal.hpp"

#define TRAY_CALL(expr)              \
  do {                               \
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS \
    expr;                            \
    G_GNUC_END_IGNORE_DEPRECATIONS   \
  } while (0)

namespace velquin::framework::internal {

namespace {

struct TrayIcon {
  AppImpl* app = nullptr;
  std::uint32_t rid = 0;
  std::string id;
  std::string owner;  // the window whose page made it
  std::optional<std::uint64_t> handler;
  GtkStatusIcon* icon = nullptr;
  std::shared_ptr<void> menu;  // a page menu, built afresh for each popup
  bool menu_on_left = false;
  // Kept for the page; a Linux tray shows the icon as given and needs no files.
  bool as_template = false;
  std::optional<std::string> temp_dir;

  TrayIcon() = default;
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;
  ~TrayIcon() {
    if (!icon) return;
    g_signal_handlers_disconnect_by_data(icon, this);
    TRAY_CALL(gtk_status_icon_set_visible(icon, FALSE));
    g_object_unref(icon);
  }
};
using TrayPtr = std::shared_ptr<TrayIcon>;

GdkPixbuf* pixbuf_of(const Icon& img) {
  GBytes* bytes = g_bytes_new(img.rgba.data(), img.rgba.size());
  GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, int(img.width),
                                            int(img.height), int(img.width) * 4);
  g_bytes_unref(bytes);
  return pb;
}

// An owned pixbuf (nullptr for no icon), or the error text.
using PixbufResult = std::expected<GdkPixbuf*, std::string>;

// The icon argument: an image resource id, the bytes of an image file, or null.
PixbufResult icon_of(AppImpl& app, const CommandCall& call, std::string_view key, const Json& v) {
  if (v.is_null()) return nullptr;
  if (v.is_number_unsigned()) {
    auto img = app.resources().get<Icon>(v.get<std::uint32_t>(), "image");
    if (!img) return std::unexpected("no image with id " + v.dump());
    if (img->width == 0 || img->height == 0 ||
        img->rgba.size() != std::size_t(img->width) * img->height * 4)
      return std::unexpected("the image " + v.dump() + " is empty");
    return pixbuf_of(*img);
  }
  if (!v.is_array())
    return std::unexpected(
        arg_error(call.name, key, "expected an image id or the bytes of an image"));
  std::vector<guint8> raw;
  raw.reserve(v.size());
  for (const auto& b : v) {
    if (!b.is_number_unsigned() || b.get<std::uint64_t>() > 255)
      return std::unexpected(arg_error(call.name, key, "expected bytes"));
    raw.push_back(guint8(b.get<std::uint64_t>()));
  }
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GError* err = nullptr;
  bool ok = gdk_pixbuf_loader_write(loader, raw.data(), raw.size(), &err) &&
            gdk_pixbuf_loader_close(loader, &err);
  GdkPixbuf* pb = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  PixbufResult out = pb ? PixbufResult(GDK_PIXBUF(g_object_ref(pb)))
                        : std::unexpected("failed to decode the image: " +
                                          std::string(err ? err->message : "unknown format"));
  if (err) g_error_free(err);
  if (!ok) gdk_pixbuf_loader_close(loader, nullptr);
  g_object_unref(loader);
  return out;
}

void apply_icon(TrayIcon& t, GdkPixbuf* pb) {
  TRAY_CALL(gtk_status_icon_set_from_pixbuf(t.icon, pb));
  if (pb) g_object_unref(pb);
}

void apply_tooltip(TrayIcon& t, const std::optional<std::string>& text) {
  TRAY_CALL(gtk_status_icon_set_tooltip_text(t.icon, text ? text->c_str() : nullptr));
}

void apply_title(TrayIcon& t, const std::optional<std::string>& text) {
  TRAY_CALL(gtk_status_icon_set_title(t.icon, text ? text->c_str() : ""));
}

// The window a tray menu belongs to: its page's window, else any open one.
WindowImpl* menu_window(TrayIcon& t) {
  if (WindowImpl* w = t.app->window_impl(t.owner)) return w;
  auto all = t.app->windows();
  return all.empty() ? nullptr : static_cast<WindowImpl*>(all.front());
}

void show_menu(TrayIcon& t, const GdkEvent* trigger) {
  if (!t.menu) return;
  WindowImpl* w = menu_window(t);
  if (!w) return;
  gtk_menu_popup_at_pointer(GTK_MENU(page_popup_menu(*w, t.menu)), trigger);
}

gboolean on_button(GtkStatusIcon*, GdkEventButton* e, gpointer data) {
  auto& t = *static_cast<TrayIcon*>(data);
  if (e->type != GDK_BUTTON_PRESS && e->type != GDK_2BUTTON_PRESS) return FALSE;
  const char* button = e->button == 1   ? "Left"
                       : e->button == 2 ? "Middle"
                       : e->button == 3 ? "Right"
                                        : nullptr;
  if (!button) return FALSE;
  int s = e->window ? gdk_window_get_scale_factor(e->window) : 1;
  Json payload = {{"id", t.id},
                  {"rid", t.rid},
                  {"kind", e->type == GDK_2BUTTON_PRESS ? "DoubleClick" : "Click"},
                  {"button", button},
                  {"position", {{"x", e->x_root * s}, {"y", e->y_root * s}}}};
  if (e->type == GDK_BUTTON_PRESS && (e->button == 3 || (e->button == 1 && t.menu_on_left)))
    show_menu(t, reinterpret_cast<const GdkEvent*>(e));
  contain("a tray icon event", [&] {
    if (t.handler)
      if (WindowImpl* w = t.app->window_impl(t.owner)) w->call_handler(*t.handler, payload);
    t.app->deliver(std::nullopt, "tray", payload);
  });
  return TRUE;
}

// The keyboard's menu key on a focused icon.
void on_popup_menu(GtkStatusIcon*, guint, guint, gpointer data) {
  show_menu(*static_cast<TrayIcon*>(data), nullptr);
}

}  // namespace

std::optional<std::uint32_t> AppImpl::tray_rid(std::string_view id) {
  auto it = trays_.find(id);
  if (it == trays_.end()) return std::nullopt;
  // The page may have closed the resource itself; the icon went with it.
  if (!resources_.get<TrayIcon>(it->second, "tray")) {
    trays_.erase(it);
    return std::nullopt;
  }
  return it->second;
}

void AppImpl::drop_trays() {
  for (const auto& [id, rid] : trays_) resources_.close(rid);
  trays_.clear();
}

GtkStatusIcon* tray_status_icon(App& app, std::string_view id) {
  auto& impl = static_cast<AppImpl&>(app);
  auto rid = impl.tray_rid(id);
  if (!rid) return nullptr;
  return impl.resources().get<TrayIcon>(*rid, "tray")->icon;
}

bool AppImpl::handle_tray(const std::string& command, const CommandCall& call) {
  static const std::set<std::string, std::less<>> kTray = {"get_by_id",
                                                           "new",
                                                           "remove_by_id",
                                                           "set_icon",
                                                           "set_icon_as_template",
                                                           "set_menu",
                                                           "set_show_menu_on_left_click",
                                                           "set_temp_dir_path",
                                                           "set_title",
                                                           "set_tooltip",
                                                           "set_visible"};
  if (!kTray.contains(command)) return false;
  const Reply& r = call.reply;
  auto fail = [&](const std::string& text) {
    r.reject(text);
    return true;
  };
  if (!desktop_has_system_tray()) return fail("this desktop offers no system tray");

  // An optional text argument: a string, or null for none.
  auto opt_text =
      [&](const Json& v,
          std::string_view key) -> std::expected<std::optional<std::string>, std::string> {
    if (v.is_null()) return std::nullopt;
    if (!v.is_string()) return std::unexpected(arg_error(call.name, key, "expected a string"));
    return v.get<std::string>();
  };
  auto menu_of = [&](const Json& v) -> std::expected<std::shared_ptr<void>, std::string> {
    if (v.is_null()) return nullptr;
    return page_menu(*this, v);
  };

  if (command == "new") {
    auto opts_arg = arg<std::optional<Json>>(call, "options");
    if (!opts_arg) return fail(opts_arg.error());
    auto handler = arg<std::optional<std::uint64_t>>(call, "handler");
    if (!handler) return fail(handler.error());
    Json opts = opts_arg->value_or(Json::object());
    if (!opts.is_object()) return fail(arg_error(call.name, "options", "expected an object"));
    auto opt = [&](const char* key) { return opts.contains(key) ? opts[key] : Json(); };
    auto flag = [&](const char* key) -> std::expected<bool, std::string> {
      Json v = opt(key);
      if (v.is_null()) return false;
      if (!v.is_boolean())
        return std::unexpected(
            arg_error(call.name, "options", std::string(key) + " expects a boolean"));
      return v.get<bool>();
    };
    auto id = opt_text(opt("id"), "options");
    if (!id) return fail(id.error());
    if (*id && tray_rid(**id)) return fail("a tray icon with id " + **id + " exists already");
    auto tooltip = opt_text(opt("tooltip"), "options");
    auto title = opt_text(opt("title"), "options");
    auto temp_dir = opt_text(opt("tempDirPath"), "options");
    auto on_left = flag("showMenuOnLeftClick");
    auto as_template = flag("iconAsTemplate");
    auto menu = menu_of(opt("menu"));
    for (const auto* e : {&tooltip, &title, &temp_dir})
      if (!*e) return fail(e->error());
    for (const auto* e : {&on_left, &as_template})
      if (!*e) return fail(e->error());
    if (!menu) return fail(menu.error());
    auto pb = icon_of(*this, call, "options", opt("icon"));
    if (!pb) return fail(pb.error());

    auto t = std::make_shared<TrayIcon>();
    t->app = this;
    t->owner = call.window_label;
    t->handler = *handler;
    t->menu = *menu;
    t->menu_on_left = *on_left;
    t->as_template = *as_template;
    t->temp_dir = *temp_dir;
    t->rid = resources_.add(t, "tray");
    if (*id) {
      t->id = **id;
    } else {
      t->id = "tray-" + std::to_string(t->rid);
      for (int n = 2; trays_.contains(t->id); ++n)
        t->id = "tray-" + std::to_string(t->rid) + "-" + std::to_string(n);
    }
    trays_[t->id] = t->rid;
    TRAY_CALL(t->icon = gtk_status_icon_new());
    TRAY_CALL(gtk_status_icon_set_name(t->icon, ctx_.identity.identifier.c_str()));
    apply_icon(*t, *pb);
    apply_tooltip(*t, *tooltip);
    apply_title(*t, *title);
    g_signal_connect(t->icon, "button-press-event", G_CALLBACK(on_button), t.get());
    g_signal_connect(t->icon, "popup-menu", G_CALLBACK(on_popup_menu), t.get());
    r.resolve(Json::array({t->rid, t->id}));
    return true;
  }

  if (command == "get_by_id" || command == "remove_by_id") {
    auto id = arg<std::string>(call, "id");
    if (!id) return fail(id.error());
    auto rid = tray_rid(*id);
    if (command == "get_by_id") {
      r.resolve(rid ? Json::array({*rid, *id}) : Json(nullptr));
      return true;
    }
    if (!rid) return fail("no tray icon with id " + *id);
    trays_.erase(*id);
    resources_.close(*rid);
    r.resolve(nullptr);
    return true;
  }

  auto rid = arg<std::uint32_t>(call, "rid");
  if (!rid) return fail(rid.error());
  auto t = resources_.get<TrayIcon>(*rid, "tray");
  if (!t) return fail("no tray icon with resource id " + std::to_string(*rid));
  // The value of each setter: its key, and whether null is allowed.
  auto value = [&](std::string_view key, bool nullable) -> std::expected<Json, std::string> {
    auto v = arg<Json>(call, key);
    if (!v) return v;
    if (v->is_null() && !nullable)
      return std::unexpected(arg_error(call.name, key, "expected a value, got null"));
    return v;
  };
  auto boolean = [&](std::string_view key) -> std::expected<bool, std::string> {
    return arg<bool>(call, key);
  };

  if (command == "set_icon") {
    auto v = value("icon", true);
    if (!v) return fail(v.error());
    auto pb = icon_of(*this, call, "icon", *v);
    if (!pb) return fail(pb.error());
    apply_icon(*t, *pb);
  } else if (command == "set_menu") {
    auto v = value("menu", true);
    if (!v) return fail(v.error());
    auto menu = menu_of(*v);
    if (!menu) return fail(menu.error());
    t->menu = *menu;
  } else if (command == "set_tooltip" || command == "set_title" || command == "set_temp_dir_path") {
    const char* key = command == "set_tooltip" ? "tooltip"
                      : command == "set_title" ? "title"
                                               : "path";
    auto v = value(key, true);
    if (!v) return fail(v.error());
    auto text = opt_text(*v, key);
    if (!text) return fail(text.error());
    if (command == "set_tooltip") {
      apply_tooltip(*t, *text);
    } else if (command == "set_title") {
      apply_title(*t, *text);
    } else {
      t->temp_dir = *text;
    }
  } else {
    const char* key = command == "set_visible"                   ? "visible"
                      : command == "set_show_menu_on_left_click" ? "onLeft"
                                                                 : "asTemplate";
    auto on = boolean(key);
    if (!on) return fail(on.error());
    if (command == "set_visible") {
      TRAY_CALL(gtk_status_icon_set_visible(t->icon, *on));
    } else if (command == "set_show_menu_on_left_click") {
      t->menu_on_left = *on;
    } else {
      t->as_template = *on;
    }
  }
  r.resolve(nullptr);
  return true;
}

}  // namespace velquin::framework::internal
