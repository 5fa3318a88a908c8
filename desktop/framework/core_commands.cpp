// The handlers of the framework's own groups app, event, path, resources,
// image, window and webview, as command_table.inc names them; the menu and
// tray handlers live in menu_commands.cpp and tray.cpp.
#include <cstdlib>
#include <filesystem>

#include "desktop/framework/app_internal.hpp"

namespace velquin::framework::internal {

namespace {

constexpr std::string_view kFrameworkVersion = "0.1.0";

bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (!(std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_')) return false;
  return true;
}

Json size_json(double w, double h) { return {{"width", w}, {"height", h}}; }
Json pos_json(double x, double y) { return {{"x", x}, {"y", y}}; }

Json monitor_json(GdkMonitor* m) {
  if (!m) return nullptr;
  GdkRectangle geo, work;
  gdk_monitor_get_geometry(m, &geo);
  gdk_monitor_get_workarea(m, &work);
  int s = gdk_monitor_get_scale_factor(m);
  const char* model = gdk_monitor_get_model(m);
  return {{"name", model ? Json(model) : Json(nullptr)},
          {"size", size_json(geo.width * s, geo.height * s)},
          {"position", pos_json(geo.x * s, geo.y * s)},
          {"scaleFactor", s},
          {"workArea",
           {{"position", pos_json(work.x * s, work.y * s)},
            {"size", size_json(work.width * s, work.height * s)}}}};
}

// Lexical normalisation: "." and ".." resolved, repeated "/" folded.
std::string normalize_path(std::string_view p) {
  bool abs = !p.empty() && p.front() == '/';
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i <= p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg.empty() || seg == ".") {
    } else if (seg == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!abs) {
        parts.emplace_back("..");
      }
    } else {
      parts.emplace_back(seg);
    }
    i = j + 1;
  }
  std::string out = abs ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string strip_trailing(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  return std::string(p);
}

std::optional<std::string> base_name(std::string_view p) {
  std::string s = strip_trailing(p);
  if (s.empty() || s == "/") return std::nullopt;
  auto slash = s.rfind('/');
  std::string b = slash == std::string::npos ? s : s.substr(slash + 1);
  if (b.empty() || b == "." || b == "..") return std::nullopt;
  return b;
}

std::optional<std::string> dir_name(std::string_view p) {
  std::string s = strip_trailing(p);
  auto slash = s.rfind('/');
  if (slash == std::string::npos)
    return s.empty() || s == "." || s == ".." ? std::nullopt : std::optional<std::string>("");
  if (slash == 0) return s == "/" ? std::nullopt : std::optional<std::string>("/");
  return s.substr(0, slash);
}

base::Result<std::string> base_directory(const PathResolver& paths, const std::string& name) {
  auto special = [](GUserDirectory d) -> base::Result<std::string> {
    const char* p = g_get_user_special_dir(d);
    if (!p) return base::fail(std::string("this desktop has no such folder"));
    return std::string(p);
  };
  auto joined = [](const char* a, const char* b) { return std::string(a) + "/" + b; };
  if (name == "AppData") return paths.app_data_dir();
  if (name == "AppConfig") return paths.app_config_dir();
  if (name == "AppLocalData") return paths.app_local_data_dir();
  if (name == "AppCache") return paths.app_cache_dir();
  if (name == "AppLog") return paths.app_log_dir();
  if (name == "Home") return paths.home_dir();
  if (name == "Temp") return paths.temp_dir();
  if (name == "Resource") return paths.resource_dir();
  if (name == "Config") return std::string(g_get_user_config_dir());
  if (name == "Data" || name == "LocalData") return std::string(g_get_user_data_dir());
  if (name == "Cache") return std::string(g_get_user_cache_dir());
  if (name == "Runtime") return std::string(g_get_user_runtime_dir());
  if (name == "Font") return joined(g_get_user_data_dir(), "fonts");
  if (name == "Executable") return joined(g_get_home_dir(), ".local/bin");
  if (name == "Desktop") return special(G_USER_DIRECTORY_DESKTOP);
  if (name == "Document") return special(G_USER_DIRECTORY_DOCUMENTS);
  if (name == "Download") return special(G_USER_DIRECTORY_DOWNLOAD);
  if (name == "Audio") return special(G_USER_DIRECTORY_MUSIC);
  if (name == "Picture") return special(G_USER_DIRECTORY_PICTURES);
  if (name == "Public") return special(G_USER_DIRECTORY_PUBLIC_SHARE);
  if (name == "Template") return special(G_USER_DIRECTORY_TEMPLATES);
  if (name == "Video") return special(G_USER_DIRECTORY_VIDEOS);
  return base::fail("unknown base folder " + name);
}

// The window a query is about: the one named by "label", else the caller.
// Null once it has answered that there is no such window.
WindowImpl* target(const CoreCall& c) {
  auto label = c.arg<std::optional<std::string>>("label");
  std::string l = label && *label ? **label : c.call.window_label;
  WindowImpl* w = c.app.window_impl(l);
  if (!w) c.reply.reject("window not found: " + l);
  return w;
}

// What the window queries read of their window.
struct Queried {
  GtkWindow* win;
  GtkWidget* widget;
  GdkWindow* gw;
  GdkWindowState state;
  int s;
  const WindowConfig& cfg;
};

// Answers a window query with what `f` makes of the target window.
template <class F>
void query(const CoreCall& c, F f) {
  WindowImpl* w = target(c);
  if (!w) return;
  GtkWindow* win = w->gtk_window();
  GtkWidget* widget = GTK_WIDGET(win);
  GdkWindow* gw = gtk_widget_get_window(widget);
  Queried q{win,
            widget,
            gw,
            gw ? gdk_window_get_state(gw) : GdkWindowState(0),
            gtk_widget_get_scale_factor(widget),
            w->config()};
  c.reply.resolve(Json(f(q)));
}

// Reads an array of bytes (0..255) from argument `key`, or answers why not.
std::optional<std::vector<std::uint8_t>> byte_arg(const CoreCall& c, std::string_view key,
                                                  std::string_view not_array) {
  auto v = c.arg<Json>(key);
  if (!v) return c.reply.reject(v.error()), std::nullopt;
  if (!not_array.empty() && !v->is_array())
    return c.reply.reject(arg_error(c.call.name, key, not_array)), std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(v->size());
  for (const auto& b : *v) {
    if (!b.is_number_unsigned() || b.get<std::uint64_t>() > 255)
      return c.reply.reject(arg_error(c.call.name, key, "expected bytes")), std::nullopt;
    out.push_back(std::uint8_t(b.get<std::uint64_t>()));
  }
  return out;
}

void keep_image(const CoreCall& c, Icon img) {
  auto rid = c.app.resources().add(std::make_shared<Icon>(std::move(img)), "image");
  c.reply.resolve(rid);
}

void keep_pixbuf(const CoreCall& c, GdkPixbuf* pb) {
  GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(pb) ? GDK_PIXBUF(g_object_ref(pb))
                                                 : gdk_pixbuf_add_alpha(pb, FALSE, 0, 0, 0);
  Icon img{
      std::uint32_t(gdk_pixbuf_get_width(rgba)), std::uint32_t(gdk_pixbuf_get_height(rgba)), {}};
  const guint8* px = gdk_pixbuf_read_pixels(rgba);
  int stride = gdk_pixbuf_get_rowstride(rgba);
  for (std::uint32_t y = 0; y < img.height; ++y)
    img.rgba.insert(img.rgba.end(), px + std::size_t(y) * stride,
                    px + std::size_t(y) * stride + img.width * 4);
  g_object_unref(rgba);
  keep_image(c, std::move(img));
}

constexpr std::string_view kEventNameRule =
    "an event name holds only letters, digits, '-', '/', ':' and '_'";

}  // namespace

// ---- app ------------------------------------------------------------------------

void commands::app_version(const CoreCall& c) {
  c.reply.resolve(c.app.context().package_info.version.to_string());
}
void commands::app_name(const CoreCall& c) { c.reply.resolve(c.app.context().package_info.name); }
void commands::app_identifier(const CoreCall& c) {
  c.reply.resolve(c.app.context().identity.identifier);
}
void commands::app_framework_version(const CoreCall& c) {
  c.reply.resolve(std::string(kFrameworkVersion));
}
void commands::app_bundle_type(const CoreCall& c) {
  // Only an AppImage says what it is; a plain install is no bundle.
  const bool appimage = !c.app.path().environment().appimage.empty();
  c.reply.resolve(appimage ? Json("appimage") : Json(nullptr));
}
// register_listener and remove_listener.
void commands::app_listener(const CoreCall& c) {
  FRAMEWORK_ARG(c, event, std::string, "event");
  FRAMEWORK_ARG(c, handler, std::uint64_t, "handler");
  WindowImpl* w = c.app.window_impl(c.call.window_label);
  if (!w) return c.reply.reject("window not found: " + c.call.window_label);
  auto& byev = w->listeners().by_event;
  if (c.command.name == "register_listener") {
    if (!valid_event_name(event))
      return c.reply.reject(arg_error(c.call.name, "event", "invalid event name"));
    byev[event][c.app.next_listener_id()] = handler;
  } else if (auto it = byev.find(event); it != byev.end()) {
    std::erase_if(it->second, [&](const auto& kv) { return kv.second == handler; });
  }
  c.reply.resolve(nullptr);
}

// ---- event ----------------------------------------------------------------------

void commands::event_listen(const CoreCall& c) {
  FRAMEWORK_ARG(c, event, std::string, "event");
  FRAMEWORK_ARG(c, handler, std::uint64_t, "handler");
  if (!valid_event_name(event))
    return c.reply.reject(arg_error(c.call.name, "event", kEventNameRule));
  WindowImpl* w = c.app.window_impl(c.call.window_label);
  if (!w) return c.reply.reject("window not found: " + c.call.window_label);
  std::uint64_t id = c.app.next_listener_id();
  w->listeners().by_event[event][id] = handler;
  c.reply.resolve(id);
}

void commands::event_unlisten(const CoreCall& c) {
  FRAMEWORK_ARG(c, event, std::string, "event");
  FRAMEWORK_ARG(c, id, std::uint64_t, "eventId");
  if (WindowImpl* w = c.app.window_impl(c.call.window_label)) {
    auto& byev = w->listeners().by_event;
    if (auto it = byev.find(event); it != byev.end()) {
      it->second.erase(id);
      if (it->second.empty()) byev.erase(it);
    }
  }
  c.reply.resolve(nullptr);
}

// emit, and emit_to with its target.
void commands::event_emit(const CoreCall& c) {
  FRAMEWORK_ARG(c, event, std::string, "event");
  FRAMEWORK_ARG(c, payload, std::optional<Json>, "payload");
  if (!valid_event_name(event))
    return c.reply.reject(arg_error(c.call.name, "event", kEventNameRule));
  std::optional<std::string> to;
  if (c.command.name == "emit_to") {
    FRAMEWORK_ARG(c, t, Json, "target");
    if (t.is_string()) {
      to = t.get<std::string>();
    } else if (t.is_object() && t.contains("label") && t["label"].is_string()) {
      to = t["label"].get<std::string>();
    } else if (!(t.is_object() && t.value("kind", "") == "Any")) {
      return c.reply.reject(
          arg_error(c.call.name, "target", "expected a window label or {kind, label}"));
    }
  }
  c.app.deliver(to ? std::optional<std::string_view>(*to) : std::nullopt, event,
                payload.value_or(nullptr));
  c.reply.resolve(nullptr);
}

// ---- path -----------------------------------------------------------------------

void commands::path_is_absolute(const CoreCall& c) {
  FRAMEWORK_ARG(c, p, std::string, "path");
  c.reply.resolve(!p.empty() && p.front() == '/');
}

void commands::path_normalize(const CoreCall& c) {
  FRAMEWORK_ARG(c, p, std::string, "path");
  c.reply.resolve(normalize_path(p));
}

// join, and resolve, which starts from the working folder.
void commands::path_join(const CoreCall& c) {
  FRAMEWORK_ARG(c, parts, std::vector<std::string>, "paths");
  bool resolve = c.command.name == "resolve";
  std::string acc;
  if (resolve) {
    std::error_code ec;
    acc = std::filesystem::current_path(ec).string();
  }
  for (const auto& part : parts) {
    if (part.empty()) continue;
    if (resolve && part.front() == '/') {
      acc = part;
    } else {
      acc = acc.empty() ? part : acc + "/" + part;
    }
  }
  c.reply.resolve(normalize_path(acc));
}

void commands::path_basename(const CoreCall& c) {
  FRAMEWORK_ARG(c, p, std::string, "path");
  FRAMEWORK_ARG(c, ext, std::optional<std::string>, "ext");
  auto b = base_name(p);
  if (!b) return c.reply.reject("the path " + p + " has no last component");
  if (ext && !ext->empty() && b->size() > ext->size() && b->ends_with(*ext))
    b->resize(b->size() - ext->size());
  c.reply.resolve(*b);
}

void commands::path_dirname(const CoreCall& c) {
  FRAMEWORK_ARG(c, p, std::string, "path");
  auto d = dir_name(p);
  if (!d) return c.reply.reject("the path " + p + " has no parent");
  c.reply.resolve(*d);
}

void commands::path_extname(const CoreCall& c) {
  FRAMEWORK_ARG(c, p, std::string, "path");
  auto b = base_name(p);
  auto dot = b ? b->rfind('.') : std::string::npos;
  if (!b || dot == std::string::npos || dot == 0 || dot + 1 == b->size())
    return c.reply.reject("the path " + p + " has no extension");
  c.reply.resolve(b->substr(dot + 1));
}

void commands::path_resolve_directory(const CoreCall& c) {
  FRAMEWORK_ARG(c, dir, std::string, "directory");
  FRAMEWORK_ARG(c, sub, std::optional<std::string>, "path");
  auto base_dir = base_directory(c.app.path(), dir);
  if (!base_dir) return c.reply.reject(base_dir.error().text());
  std::string out = *base_dir;
  if (sub && !sub->empty()) {
    if (sub->front() == '/')
      return c.reply.reject(arg_error(c.call.name, "path", "must be relative"));
    out = normalize_path(out + "/" + *sub);
    if (!(out == *base_dir || out.starts_with(*base_dir + "/")))
      return c.reply.reject(arg_error(c.call.name, "path", "leaves the base folder"));
  }
  c.reply.resolve(out);
}

// ---- resources ------------------------------------------------------------------

void commands::resources_close(const CoreCall& c) {
  FRAMEWORK_ARG(c, rid, std::uint32_t, "rid");
  if (!c.app.resources().close(rid))
    return c.reply.reject("no resource with id " + std::to_string(rid));
  c.reply.resolve(nullptr);
}

// ---- image ----------------------------------------------------------------------

void commands::image_new(const CoreCall& c) {
  FRAMEWORK_ARG(c, bytes, Json, "rgba");
  FRAMEWORK_ARG(c, width, std::uint32_t, "width");
  FRAMEWORK_ARG(c, height, std::uint32_t, "height");
  if (!bytes.is_array() || bytes.size() != std::size_t(width) * height * 4)
    return c.reply.reject(arg_error(c.call.name, "rgba", "expected width * height * 4 bytes"));
  Icon img{width, height, {}};
  img.rgba.reserve(bytes.size());
  for (const auto& b : bytes) {
    if (!b.is_number_unsigned() || b.get<std::uint64_t>() > 255)
      return c.reply.reject(arg_error(c.call.name, "rgba", "expected bytes"));
    img.rgba.push_back(std::uint8_t(b.get<std::uint64_t>()));
  }
  keep_image(c, std::move(img));
}

void commands::image_from_bytes(const CoreCall& c) {
  auto raw = byte_arg(c, "bytes", "expected an array of bytes");
  if (!raw) return;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GError* err = nullptr;
  bool ok = gdk_pixbuf_loader_write(loader, raw->data(), raw->size(), &err) &&
            gdk_pixbuf_loader_close(loader, &err);
  GdkPixbuf* pb = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (!pb) {
    c.reply.reject("failed to decode the image: " +
                   std::string(err ? err->message : "unknown format"));
  } else {
    keep_pixbuf(c, pb);
  }
  if (err) g_error_free(err);
  g_object_unref(loader);
}

void commands::image_from_path(const CoreCall& c) {
  FRAMEWORK_ARG(c, p, std::string, "path");
  GError* err = nullptr;
  GdkPixbuf* pb = gdk_pixbuf_new_from_file(p.c_str(), &err);
  if (!pb) {
    c.reply.reject("failed to read the image " + p + ": " + (err ? err->message : "unknown error"));
    if (err) g_error_free(err);
    return;
  }
  keep_pixbuf(c, pb);
  g_object_unref(pb);
}

namespace {
std::shared_ptr<Icon> image_arg(const CoreCall& c) {
  auto rid = c.arg<std::uint32_t>("rid");
  if (!rid) return c.reply.reject(rid.error()), nullptr;
  auto img = c.app.resources().get<Icon>(*rid, "image");
  if (!img) c.reply.reject("no image with id " + std::to_string(*rid));
  return img;
}
}  // namespace

void commands::image_rgba(const CoreCall& c) {
  if (auto img = image_arg(c)) c.reply.resolve(Json(img->rgba));
}
void commands::image_size(const CoreCall& c) {
  if (auto img = image_arg(c)) c.reply.resolve(size_json(img->width, img->height));
}

// ---- window ---------------------------------------------------------------------

void commands::window_get_all_windows(const CoreCall& c) {
  Json out = Json::array();
  for (auto* w : c.app.windows()) out.push_back(w->label());
  c.reply.resolve(out);
}

void commands::window_available_monitors(const CoreCall& c) {
  GdkDisplay* d = gdk_display_get_default();
  Json out = Json::array();
  for (int i = 0; i < gdk_display_get_n_monitors(d); ++i)
    out.push_back(monitor_json(gdk_display_get_monitor(d, i)));
  c.reply.resolve(out);
}

void commands::window_primary_monitor(const CoreCall& c) {
  GdkDisplay* d = gdk_display_get_default();
  GdkMonitor* m = gdk_display_get_primary_monitor(d);
  if (!m && gdk_display_get_n_monitors(d) > 0) m = gdk_display_get_monitor(d, 0);
  c.reply.resolve(monitor_json(m));
}

void commands::window_monitor_from_point(const CoreCall& c) {
  FRAMEWORK_ARG(c, x, double, "x");
  FRAMEWORK_ARG(c, y, double, "y");
  GdkMonitor* m = gdk_display_get_monitor_at_point(gdk_display_get_default(), int(x), int(y));
  GdkRectangle geo;
  if (m) gdk_monitor_get_geometry(m, &geo);
  bool inside = m && x >= geo.x && y >= geo.y && x < geo.x + geo.width && y < geo.y + geo.height;
  c.reply.resolve(inside ? monitor_json(m) : Json(nullptr));
}

void commands::window_cursor_position(const CoreCall& c) {
  GdkDisplay* d = gdk_display_get_default();
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(d));
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  GdkMonitor* m = gdk_display_get_monitor_at_point(d, x, y);
  int s = m ? gdk_monitor_get_scale_factor(m) : 1;
  c.reply.resolve(pos_json(x * s, y * s));
}

void commands::window_title(const CoreCall& c) {
  query(c, [](const Queried& q) {
    const char* t = gtk_window_get_title(q.win);
    return std::string(t ? t : "");
  });
}
void commands::window_scale_factor(const CoreCall& c) {
  query(c, [](const Queried& q) { return q.s; });
}
void commands::window_is_maximized(const CoreCall& c) {
  query(c, [](const Queried& q) { return bool(gtk_window_is_maximized(q.win)); });
}
void commands::window_is_fullscreen(const CoreCall& c) {
  query(c, [](const Queried& q) { return (q.state & GDK_WINDOW_STATE_FULLSCREEN) != 0; });
}
void commands::window_is_minimized(const CoreCall& c) {
  query(c, [](const Queried& q) { return (q.state & GDK_WINDOW_STATE_ICONIFIED) != 0; });
}
void commands::window_is_focused(const CoreCall& c) {
  query(c, [](const Queried& q) { return bool(gtk_window_is_active(q.win)); });
}
void commands::window_is_decorated(const CoreCall& c) {
  query(c, [](const Queried& q) { return bool(gtk_window_get_decorated(q.win)); });
}
void commands::window_is_resizable(const CoreCall& c) {
  query(c, [](const Queried& q) { return bool(gtk_window_get_resizable(q.win)); });
}
void commands::window_is_maximizable(const CoreCall& c) {
  query(c, [](const Queried& q) {
    return q.cfg.maximizable && bool(gtk_window_get_resizable(q.win));
  });
}
void commands::window_is_minimizable(const CoreCall& c) {
  query(c, [](const Queried& q) { return q.cfg.minimizable; });
}
void commands::window_is_closable(const CoreCall& c) {
  query(c, [](const Queried& q) { return bool(gtk_window_get_deletable(q.win)); });
}
void commands::window_is_visible(const CoreCall& c) {
  query(c, [](const Queried& q) { return bool(gtk_widget_is_visible(q.widget)); });
}
void commands::window_is_enabled(const CoreCall& c) {
  query(c, [](const Queried& q) { return bool(gtk_widget_is_sensitive(q.widget)); });
}
void commands::window_is_always_on_top(const CoreCall& c) {
  query(c, [](const Queried& q) {
    return (q.state & GDK_WINDOW_STATE_ABOVE) != 0 || (!q.gw && q.cfg.always_on_top);
  });
}
void commands::window_theme(const CoreCall& c) {
  query(c, [](const Queried&) {
    gboolean dark = FALSE;
    gchar* name = nullptr;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark,
                 "gtk-theme-name", &name, nullptr);
    bool is_dark = dark || (name && g_str_has_suffix(name, "-dark"));
    g_free(name);
    return is_dark ? "dark" : "light";
  });
}
void commands::window_inner_size(const CoreCall& c) {
  query(c, [](const Queried& q) {
    int width = 0, height = 0;
    gtk_window_get_size(q.win, &width, &height);
    return size_json(width * q.s, height * q.s);
  });
}
void commands::window_inner_position(const CoreCall& c) {
  query(c, [](const Queried& q) {
    int x = 0, y = 0;
    if (q.gw) gdk_window_get_origin(q.gw, &x, &y);
    return pos_json(x * q.s, y * q.s);
  });
}
void commands::window_outer_size(const CoreCall& c) {
  query(c, [](const Queried& q) {
    GdkRectangle r{0, 0, 0, 0};
    if (q.gw) gdk_window_get_frame_extents(q.gw, &r);
    return size_json(r.width * q.s, r.height * q.s);
  });
}
void commands::window_outer_position(const CoreCall& c) {
  query(c, [](const Queried& q) {
    GdkRectangle r{0, 0, 0, 0};
    if (q.gw) gdk_window_get_frame_extents(q.gw, &r);
    return pos_json(r.x * q.s, r.y * q.s);
  });
}
void commands::window_current_monitor(const CoreCall& c) {
  query(c, [](const Queried& q) {
    GdkMonitor* m =
        q.gw ? gdk_display_get_monitor_at_window(gdk_window_get_display(q.gw), q.gw) : nullptr;
    return monitor_json(m);
  });
}
void commands::window_internal_toggle_maximize(const CoreCall& c) {
  query(c, [](const Queried& q) {
    if (q.cfg.maximizable && gtk_window_get_resizable(q.win)) {
      if (gtk_window_is_maximized(q.win)) {
        gtk_window_unmaximize(q.win);
      } else {
        gtk_window_maximize(q.win);
      }
    }
    return nullptr;
  });
}

// ---- webview --------------------------------------------------------------------

void commands::webview_get_all_webviews(const CoreCall& c) {
  Json out = Json::array();
  for (auto* w : c.app.windows())
    out.push_back({{"label", w->label()}, {"windowLabel", w->label()}});
  c.reply.resolve(out);
}

namespace {
// The web view's allocation in device pixels, of the target window's view.
std::optional<GtkAllocation> view_allocation(const CoreCall& c, int* scale) {
  WindowImpl* w = target(c);
  if (!w) return std::nullopt;
  GtkWidget* view = GTK_WIDGET(w->web_view());
  GtkAllocation a;
  gtk_widget_get_allocation(view, &a);
  *scale = gtk_widget_get_scale_factor(view);
  return a;
}
}  // namespace

void commands::webview_position(const CoreCall& c) {
  int s = 1;
  if (auto a = view_allocation(c, &s)) c.reply.resolve(pos_json(a->x * s, a->y * s));
}
void commands::webview_size(const CoreCall& c) {
  int s = 1;
  if (auto a = view_allocation(c, &s)) c.reply.resolve(size_json(a->width * s, a->height * s));
}

void commands::webview_internal_toggle_devtools(const CoreCall& c) {
  WindowImpl* w = target(c);
  if (!w) return;
  if (!webkit_settings_get_enable_developer_extras(webkit_web_view_get_settings(w->web_view())))
    return c.reply.reject("the developer tools are off in this build");
  WebKitWebInspector* insp = webkit_web_view_get_inspector(w->web_view());
  if (webkit_web_inspector_get_web_view(insp)) {
    webkit_web_inspector_close(insp);
  } else {
    webkit_web_inspector_show(insp);
  }
  c.reply.resolve(nullptr);
}

}  // namespace velquin::framework::internal
