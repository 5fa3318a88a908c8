// The handlers of the tray icon commands (group "tray" of command_table.inc):
// icons the page makes in the desktop's system tray, held as resources of the application and found
// by their id. GTK 3 reaches the X11 tray through its status icon (XEmbed); the API is deprecated
// but it is the only tray GTK 3 offers, so its calls are wrapped. A click reaches every page's
// listeners of the "tray" event, and the callback the page gave when it made the icon.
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

namespace {

// Whether the desktop has a tray; answers the call when it has none. Every
// tray command asks first, before it reads an argument.
bool tray_ready(const CoreCall& c) {
  if (desktop_has_system_tray()) return true;
  c.reply.reject("this desktop offers no system tray");
  return false;
}

// An optional text argument: a string, or null for none.
std::expected<std::optional<std::string>, std::string> opt_text(const CoreCall& c, const Json& v,
                                                                std::string_view key) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_string()) return std::unexpected(arg_error(c.call.name, key, "expected a string"));
  return v.get<std::string>();
}

std::expected<std::shared_ptr<void>, std::string> menu_of(AppImpl& app, const Json& v) {
  if (v.is_null()) return nullptr;
  return page_menu(app, v);
}

// The icon of the argument "rid"; null once the call is answered.
TrayPtr tray_arg(const CoreCall& c) {
  if (!tray_ready(c)) return nullptr;
  auto rid = c.arg<std::uint32_t>("rid");
  if (!rid) return c.reply.reject(rid.error()), nullptr;
  auto t = c.app.resources().get<TrayIcon>(*rid, "tray");
  if (!t) c.reply.reject("no tray icon with resource id " + std::to_string(*rid));
  return t;
}

// The value of a setter's argument `key`, null allowed.
std::expected<Json, std::string> setter_value(const CoreCall& c, std::string_view key) {
  return c.arg<Json>(key);
}

// The setters of a text: set_tooltip, set_title, set_temp_dir_path.
template <class Apply>
void set_text(const CoreCall& c, std::string_view key, Apply apply) {
  auto t = tray_arg(c);
  if (!t) return;
  auto v = setter_value(c, key);
  if (!v) return c.reply.reject(v.error());
  auto text = opt_text(c, *v, key);
  if (!text) return c.reply.reject(text.error());
  apply(*t, *text);
  c.reply.resolve(nullptr);
}

// The setters of a flag: set_visible, set_show_menu_on_left_click, set_icon_as_template.
template <class Apply>
void set_flag(const CoreCall& c, std::string_view key, Apply apply) {
  auto t = tray_arg(c);
  if (!t) return;
  auto on = c.arg<bool>(key);
  if (!on) return c.reply.reject(on.error());
  apply(*t, *on);
  c.reply.resolve(nullptr);
}

}  // namespace

void commands::tray_new(const CoreCall& c) {
  if (!tray_ready(c)) return;
  AppImpl& app = c.app;
  auto fail = [&](const std::string& text) { c.reply.reject(text); };
  auto opts_arg = c.arg<std::optional<Json>>("options");
  if (!opts_arg) return fail(opts_arg.error());
  auto handler = c.arg<std::optional<std::uint64_t>>("handler");
  if (!handler) return fail(handler.error());
  Json opts = opts_arg->value_or(Json::object());
  if (!opts.is_object()) return fail(arg_error(c.call.name, "options", "expected an object"));
  auto opt = [&](const char* key) { return opts.contains(key) ? opts[key] : Json(); };
  auto flag = [&](const char* key) -> std::expected<bool, std::string> {
    Json v = opt(key);
    if (v.is_null()) return false;
    if (!v.is_boolean())
      return std::unexpected(
          arg_error(c.call.name, "options", std::string(key) + " expects a boolean"));
    return v.get<bool>();
  };
  auto id = opt_text(c, opt("id"), "options");
  if (!id) return fail(id.error());
  if (*id && app.tray_rid(**id)) return fail("a tray icon with id " + **id + " exists already");
  auto tooltip = opt_text(c, opt("tooltip"), "options");
  auto title = opt_text(c, opt("title"), "options");
  auto temp_dir = opt_text(c, opt("tempDirPath"), "options");
  auto on_left = flag("showMenuOnLeftClick");
  auto as_template = flag("iconAsTemplate");
  auto menu = menu_of(app, opt("menu"));
  for (const auto* e : {&tooltip, &title, &temp_dir})
    if (!*e) return fail(e->error());
  for (const auto* e : {&on_left, &as_template})
    if (!*e) return fail(e->error());
  if (!menu) return fail(menu.error());
  auto pb = icon_of(app, c.call, "options", opt("icon"));
  if (!pb) return fail(pb.error());

  auto& trays = app.trays();
  auto t = std::make_shared<TrayIcon>();
  t->app = &app;
  t->owner = c.call.window_label;
  t->handler = *handler;
  t->menu = *menu;
  t->menu_on_left = *on_left;
  t->as_template = *as_template;
  t->temp_dir = *temp_dir;
  t->rid = app.resources().add(t, "tray");
  if (*id) {
    t->id = **id;
  } else {
    t->id = "tray-" + std::to_string(t->rid);
    for (int n = 2; trays.contains(t->id); ++n)
      t->id = "tray-" + std::to_string(t->rid) + "-" + std::to_string(n);
  }
  trays[t->id] = t->rid;
  TRAY_CALL(t->icon = gtk_status_icon_new());
  TRAY_CALL(gtk_status_icon_set_name(t->icon, app.context().identity.identifier.c_str()));
  apply_icon(*t, *pb);
  apply_tooltip(*t, *tooltip);
  apply_title(*t, *title);
  g_signal_connect(t->icon, "button-press-event", G_CALLBACK(on_button), t.get());
  g_signal_connect(t->icon, "popup-menu", G_CALLBACK(on_popup_menu), t.get());
  c.reply.resolve(Json::array({t->rid, t->id}));
}

void commands::tray_get_by_id(const CoreCall& c) {
  if (!tray_ready(c)) return;
  auto id = c.arg<std::string>("id");
  if (!id) return c.reply.reject(id.error());
  auto rid = c.app.tray_rid(*id);
  c.reply.resolve(rid ? Json::array({*rid, *id}) : Json(nullptr));
}

void commands::tray_remove_by_id(const CoreCall& c) {
  if (!tray_ready(c)) return;
  auto id = c.arg<std::string>("id");
  if (!id) return c.reply.reject(id.error());
  auto rid = c.app.tray_rid(*id);
  if (!rid) return c.reply.reject("no tray icon with id " + *id);
  c.app.trays().erase(*id);
  c.app.resources().close(*rid);
  c.reply.resolve(nullptr);
}

void commands::tray_set_icon(const CoreCall& c) {
  auto t = tray_arg(c);
  if (!t) return;
  auto v = setter_value(c, "icon");
  if (!v) return c.reply.reject(v.error());
  auto pb = icon_of(c.app, c.call, "icon", *v);
  if (!pb) return c.reply.reject(pb.error());
  apply_icon(*t, *pb);
  c.reply.resolve(nullptr);
}

void commands::tray_set_menu(const CoreCall& c) {
  auto t = tray_arg(c);
  if (!t) return;
  auto v = setter_value(c, "menu");
  if (!v) return c.reply.reject(v.error());
  auto menu = menu_of(c.app, *v);
  if (!menu) return c.reply.reject(menu.error());
  t->menu = *menu;
  c.reply.resolve(nullptr);
}

void commands::tray_set_tooltip(const CoreCall& c) {
  set_text(c, "tooltip",
           [](TrayIcon& t, const std::optional<std::string>& v) { apply_tooltip(t, v); });
}
void commands::tray_set_title(const CoreCall& c) {
  set_text(c, "title", [](TrayIcon& t, const std::optional<std::string>& v) { apply_title(t, v); });
}
void commands::tray_set_temp_dir_path(const CoreCall& c) {
  set_text(c, "path", [](TrayIcon& t, const std::optional<std::string>& v) { t.temp_dir = v; });
}

void commands::tray_set_visible(const CoreCall& c) {
  set_flag(c, "visible",
           [](TrayIcon& t, bool on) { TRAY_CALL(gtk_status_icon_set_visible(t.icon, on)); });
}
void commands::tray_set_show_menu_on_left_click(const CoreCall& c) {
  set_flag(c, "onLeft", [](TrayIcon& t, bool on) { t.menu_on_left = on; });
}
void commands::tray_set_icon_as_template(const CoreCall& c) {
  set_flag(c, "asTemplate", [](TrayIcon& t, bool on) { t.as_template = on; });
}

}  // namespace velquin::framework::internal
