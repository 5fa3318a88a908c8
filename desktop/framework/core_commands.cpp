// The framework's own command groups, reached as "plugin:GROUP|COMMAND" once
// the permission set admitted the call: app, event, path, image, resources,
// window and webview queries, and the clear refusals of what Linux lacks;
// the menu and tray groups live in menu_commands.cpp and tray.cpp.
#include <cstdlib>
#include <filesystem>

#include "desktop/framework/app_internal.hpp"

namespace velquin::framework::internal {

namespace {

constexpr std::string_view kFrameworkVersion = "0.1.0";

// Reads argument `key` as T into `var`, or answers the argument error.
#define CORE_ARG(var, T, key)             \
  auto var##_arg = arg<T>(call, key);     \
  if (!var##_arg) {                       \
    call.reply.reject(var##_arg.error()); \
    return true;                          \
  }                                       \
  auto var = std::move(*var##_arg)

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

}  // namespace

bool AppImpl::handle_core(const std::string& group, const std::string& command,
                          const CommandCall& call) {
  const Reply& reply = call.reply;
  // The window a query is about: the one named by "label", else the caller.
  auto target = [&]() -> WindowImpl* {
    auto label = arg<std::optional<std::string>>(call, "label");
    std::string l = label && *label ? **label : call.window_label;
    WindowImpl* w = window_impl(l);
    if (!w) reply.reject("window not found: " + l);
    return w;
  };

  if (group == "app") {
    if (command == "version") return reply.resolve(ctx_.package_info.version.to_string()), true;
    if (command == "name") return reply.resolve(ctx_.package_info.name), true;
    if (command == "identifier") return reply.resolve(ctx_.identity.identifier), true;
    if (command == "framework_version") return reply.resolve(std::string(kFrameworkVersion)), true;
    if (command == "bundle_type") {
      // Only an AppImage says what it is; a plain install is no bundle.
      const char* appimage = std::getenv("APPIMAGE");
      return reply.resolve(appimage && *appimage ? Json("appimage") : Json(nullptr)), true;
    }
    if (command == "register_listener" || command == "remove_listener") {
      CORE_ARG(event, std::string, "event");
      CORE_ARG(handler, std::uint64_t, "handler");
      WindowImpl* w = window_impl(call.window_label);
      if (!w) return reply.reject("window not found: " + call.window_label), true;
      auto& byev = w->listeners().by_event;
      if (command == "register_listener") {
        if (!valid_event_name(event))
          return reply.reject(arg_error(call.name, "event", "invalid event name")), true;
        byev[event][next_listener_id()] = handler;
      } else if (auto it = byev.find(event); it != byev.end()) {
        std::erase_if(it->second, [&](const auto& kv) { return kv.second == handler; });
      }
      return reply.resolve(nullptr), true;
    }
    return false;
  }

  if (group == "event") {
    if (command == "listen") {
      CORE_ARG(event, std::string, "event");
      CORE_ARG(handler, std::uint64_t, "handler");
      if (!valid_event_name(event))
        return reply.reject(
                   arg_error(call.name, "event",
                             "an event name holds only letters, digits, '-', '/', ':' and '_'")),
               true;
      WindowImpl* w = window_impl(call.window_label);
      if (!w) return reply.reject("window not found: " + call.window_label), true;
      std::uint64_t id = next_listener_id();
      w->listeners().by_event[event][id] = handler;
      return reply.resolve(id), true;
    }
    if (command == "unlisten") {
      CORE_ARG(event, std::string, "event");
      CORE_ARG(id, std::uint64_t, "eventId");
      if (WindowImpl* w = window_impl(call.window_label)) {
        auto& byev = w->listeners().by_event;
        if (auto it = byev.find(event); it != byev.end()) {
          it->second.erase(id);
          if (it->second.empty()) byev.erase(it);
        }
      }
      return reply.resolve(nullptr), true;
    }
    if (command == "emit" || command == "emit_to") {
      CORE_ARG(event, std::string, "event");
      CORE_ARG(payload, std::optional<Json>, "payload");
      if (!valid_event_name(event))
        return reply.reject(
                   arg_error(call.name, "event",
                             "an event name holds only letters, digits, '-', '/', ':' and '_'")),
               true;
      std::optional<std::string> to;
      if (command == "emit_to") {
        CORE_ARG(t, Json, "target");
        if (t.is_string()) {
          to = t.get<std::string>();
        } else if (t.is_object() && t.contains("label") && t["label"].is_string()) {
          to = t["label"].get<std::string>();
        } else if (!(t.is_object() && t.value("kind", "") == "Any")) {
          return reply.reject(
                     arg_error(call.name, "target", "expected a window label or {kind, label}")),
                 true;
        }
      }
      deliver(to ? std::optional<std::string_view>(*to) : std::nullopt, event,
              payload.value_or(nullptr));
      return reply.resolve(nullptr), true;
    }
    return false;
  }

  if (group == "path") {
    if (command == "is_absolute") {
      CORE_ARG(p, std::string, "path");
      return reply.resolve(!p.empty() && p.front() == '/'), true;
    }
    if (command == "normalize") {
      CORE_ARG(p, std::string, "path");
      return reply.resolve(normalize_path(p)), true;
    }
    if (command == "join" || command == "resolve") {
      CORE_ARG(parts, std::vector<std::string>, "paths");
      std::string acc;
      if (command == "resolve") {
        std::error_code ec;
        acc = std::filesystem::current_path(ec).string();
      }
      for (const auto& part : parts) {
        if (part.empty()) continue;
        if (command == "resolve" && part.front() == '/') {
          acc = part;
        } else {
          acc = acc.empty() ? part : acc + "/" + part;
        }
      }
      return reply.resolve(normalize_path(acc)), true;
    }
    if (command == "basename") {
      CORE_ARG(p, std::string, "path");
      CORE_ARG(ext, std::optional<std::string>, "ext");
      auto b = base_name(p);
      if (!b) return reply.reject("the path " + p + " has no last component"), true;
      if (ext && !ext->empty() && b->size() > ext->size() && b->ends_with(*ext))
        b->resize(b->size() - ext->size());
      return reply.resolve(*b), true;
    }
    if (command == "dirname") {
      CORE_ARG(p, std::string, "path");
      auto d = dir_name(p);
      if (!d) return reply.reject("the path " + p + " has no parent"), true;
      return reply.resolve(*d), true;
    }
    if (command == "extname") {
      CORE_ARG(p, std::string, "path");
      auto b = base_name(p);
      auto dot = b ? b->rfind('.') : std::string::npos;
      if (!b || dot == std::string::npos || dot == 0 || dot + 1 == b->size())
        return reply.reject("the path " + p + " has no extension"), true;
      return reply.resolve(b->substr(dot + 1)), true;
    }
    if (command == "resolve_directory") {
      CORE_ARG(dir, std::string, "directory");
      CORE_ARG(sub, std::optional<std::string>, "path");
      auto base_dir = base_directory(path_, dir);
      if (!base_dir) return reply.reject(base_dir.error().text()), true;
      std::string out = *base_dir;
      if (sub && !sub->empty()) {
        if (sub->front() == '/')
          return reply.reject(arg_error(call.name, "path", "must be relative")), true;
        out = normalize_path(out + "/" + *sub);
        if (!(out == *base_dir || out.starts_with(*base_dir + "/")))
          return reply.reject(arg_error(call.name, "path", "leaves the base folder")), true;
      }
      return reply.resolve(out), true;
    }
    return false;
  }

  if (group == "resources") {
    if (command == "close") {
      CORE_ARG(rid, std::uint32_t, "rid");
      if (!resources_.close(rid))
        return reply.reject("no resource with id " + std::to_string(rid)), true;
      return reply.resolve(nullptr), true;
    }
    return false;
  }

  if (group == "image") {
    auto keep = [&](Icon img) {
      auto rid = resources_.add(std::make_shared<Icon>(std::move(img)), "image");
      reply.resolve(rid);
    };
    auto from_pixbuf = [&](GdkPixbuf* pb) {
      GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(pb) ? GDK_PIXBUF(g_object_ref(pb))
                                                     : gdk_pixbuf_add_alpha(pb, FALSE, 0, 0, 0);
      Icon img{std::uint32_t(gdk_pixbuf_get_width(rgba)),
               std::uint32_t(gdk_pixbuf_get_height(rgba)),
               {}};
      const guint8* px = gdk_pixbuf_read_pixels(rgba);
      int stride = gdk_pixbuf_get_rowstride(rgba);
      for (std::uint32_t y = 0; y < img.height; ++y)
        img.rgba.insert(img.rgba.end(), px + std::size_t(y) * stride,
                        px + std::size_t(y) * stride + img.width * 4);
      g_object_unref(rgba);
      keep(std::move(img));
    };
    if (command == "new") {
      CORE_ARG(bytes, Json, "rgba");
      CORE_ARG(width, std::uint32_t, "width");
      CORE_ARG(height, std::uint32_t, "height");
      if (!bytes.is_array() || bytes.size() != std::size_t(width) * height * 4)
        return reply.reject(arg_error(call.name, "rgba", "expected width * height * 4 bytes")),
               true;
      Icon img{width, height, {}};
      img.rgba.reserve(bytes.size());
      for (const auto& b : bytes) {
        if (!b.is_number_unsigned() || b.get<std::uint64_t>() > 255)
          return reply.reject(arg_error(call.name, "rgba", "expected bytes")), true;
        img.rgba.push_back(std::uint8_t(b.get<std::uint64_t>()));
      }
      return keep(std::move(img)), true;
    }
    if (command == "from_bytes") {
      CORE_ARG(bytes, Json, "bytes");
      if (!bytes.is_array())
        return reply.reject(arg_error(call.name, "bytes", "expected an array of bytes")), true;
      std::vector<guint8> raw;
      for (const auto& b : bytes) {
        if (!b.is_number_unsigned() || b.get<std::uint64_t>() > 255)
          return reply.reject(arg_error(call.name, "bytes", "expected bytes")), true;
        raw.push_back(guint8(b.get<std::uint64_t>()));
      }
      GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
      GError* err = nullptr;
      bool ok = gdk_pixbuf_loader_write(loader, raw.data(), raw.size(), &err) &&
                gdk_pixbuf_loader_close(loader, &err);
      GdkPixbuf* pb = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
      if (!pb) {
        reply.reject("failed to decode the image: " +
                     std::string(err ? err->message : "unknown format"));
      } else {
        from_pixbuf(pb);
      }
      if (err) g_error_free(err);
      g_object_unref(loader);
      return true;
    }
    if (command == "from_path") {
      CORE_ARG(p, std::string, "path");
      GError* err = nullptr;
      GdkPixbuf* pb = gdk_pixbuf_new_from_file(p.c_str(), &err);
      if (!pb) {
        reply.reject("failed to read the image " + p + ": " +
                     (err ? err->message : "unknown error"));
        if (err) g_error_free(err);
        return true;
      }
      from_pixbuf(pb);
      g_object_unref(pb);
      return true;
    }
    if (command == "rgba" || command == "size") {
      CORE_ARG(rid, std::uint32_t, "rid");
      auto img = resources_.get<Icon>(rid, "image");
      if (!img) return reply.reject("no image with id " + std::to_string(rid)), true;
      if (command == "size") return reply.resolve(size_json(img->width, img->height)), true;
      return reply.resolve(Json(img->rgba)), true;
    }
    return false;
  }

  if (group == "window") {
    if (command == "get_all_windows") {
      Json out = Json::array();
      for (auto* w : windows()) out.push_back(w->label());
      return reply.resolve(out), true;
    }
    if (command == "available_monitors" || command == "primary_monitor" ||
        command == "cursor_position" || command == "monitor_from_point") {
      GdkDisplay* d = gdk_display_get_default();
      if (command == "available_monitors") {
        Json out = Json::array();
        for (int i = 0; i < gdk_display_get_n_monitors(d); ++i)
          out.push_back(monitor_json(gdk_display_get_monitor(d, i)));
        return reply.resolve(out), true;
      }
      if (command == "primary_monitor") {
        GdkMonitor* m = gdk_display_get_primary_monitor(d);
        if (!m && gdk_display_get_n_monitors(d) > 0) m = gdk_display_get_monitor(d, 0);
        return reply.resolve(monitor_json(m)), true;
      }
      if (command == "monitor_from_point") {
        CORE_ARG(x, double, "x");
        CORE_ARG(y, double, "y");
        GdkMonitor* m = gdk_display_get_monitor_at_point(d, int(x), int(y));
        GdkRectangle geo;
        if (m) gdk_monitor_get_geometry(m, &geo);
        bool inside =
            m && x >= geo.x && y >= geo.y && x < geo.x + geo.width && y < geo.y + geo.height;
        return reply.resolve(inside ? monitor_json(m) : Json(nullptr)), true;
      }
      GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(d));
      int x = 0, y = 0;
      gdk_device_get_position(pointer, nullptr, &x, &y);
      GdkMonitor* m = gdk_display_get_monitor_at_point(d, x, y);
      int s = m ? gdk_monitor_get_scale_factor(m) : 1;
      return reply.resolve(pos_json(x * s, y * s)), true;
    }
    WindowImpl* w = nullptr;
    static const std::set<std::string, std::less<>> kWindowQueries = {"current_monitor",
                                                                      "inner_position",
                                                                      "inner_size",
                                                                      "internal_toggle_maximize",
                                                                      "is_always_on_top",
                                                                      "is_closable",
                                                                      "is_decorated",
                                                                      "is_enabled",
                                                                      "is_focused",
                                                                      "is_fullscreen",
                                                                      "is_maximizable",
                                                                      "is_maximized",
                                                                      "is_minimizable",
                                                                      "is_minimized",
                                                                      "is_resizable",
                                                                      "is_visible",
                                                                      "outer_position",
                                                                      "outer_size",
                                                                      "scale_factor",
                                                                      "theme",
                                                                      "title"};
    if (!kWindowQueries.contains(command)) return false;
    if (!(w = target())) return true;
    GtkWindow* win = w->gtk_window();
    GtkWidget* widget = GTK_WIDGET(win);
    GdkWindow* gw = gtk_widget_get_window(widget);
    GdkWindowState state = gw ? gdk_window_get_state(gw) : GdkWindowState(0);
    int s = gtk_widget_get_scale_factor(widget);
    const WindowConfig& cfg = w->config();
    if (command == "title")
      return reply.resolve(std::string(gtk_window_get_title(win) ? gtk_window_get_title(win) : "")),
             true;
    if (command == "scale_factor") return reply.resolve(s), true;
    if (command == "is_maximized") return reply.resolve(bool(gtk_window_is_maximized(win))), true;
    if (command == "is_fullscreen")
      return reply.resolve((state & GDK_WINDOW_STATE_FULLSCREEN) != 0), true;
    if (command == "is_minimized")
      return reply.resolve((state & GDK_WINDOW_STATE_ICONIFIED) != 0), true;
    if (command == "is_focused") return reply.resolve(bool(gtk_window_is_active(win))), true;
    if (command == "is_decorated") return reply.resolve(bool(gtk_window_get_decorated(win))), true;
    if (command == "is_resizable") return reply.resolve(bool(gtk_window_get_resizable(win))), true;
    if (command == "is_maximizable")
      return reply.resolve(cfg.maximizable && bool(gtk_window_get_resizable(win))), true;
    if (command == "is_minimizable") return reply.resolve(cfg.minimizable), true;
    if (command == "is_closable") return reply.resolve(bool(gtk_window_get_deletable(win))), true;
    if (command == "is_visible") return reply.resolve(bool(gtk_widget_is_visible(widget))), true;
    if (command == "is_enabled") return reply.resolve(bool(gtk_widget_is_sensitive(widget))), true;
    if (command == "is_always_on_top")
      return reply.resolve((state & GDK_WINDOW_STATE_ABOVE) != 0 || (!gw && cfg.always_on_top)),
             true;
    if (command == "theme") {
      gboolean dark = FALSE;
      gchar* name = nullptr;
      g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark,
                   "gtk-theme-name", &name, nullptr);
      bool is_dark = dark || (name && g_str_has_suffix(name, "-dark"));
      g_free(name);
      return reply.resolve(is_dark ? "dark" : "light"), true;
    }
    if (command == "inner_size") {
      int width = 0, height = 0;
      gtk_window_get_size(win, &width, &height);
      return reply.resolve(size_json(width * s, height * s)), true;
    }
    if (command == "inner_position") {
      int x = 0, y = 0;
      if (gw) gdk_window_get_origin(gw, &x, &y);
      return reply.resolve(pos_json(x * s, y * s)), true;
    }
    if (command == "outer_size" || command == "outer_position") {
      GdkRectangle r{0, 0, 0, 0};
      if (gw) gdk_window_get_frame_extents(gw, &r);
      if (command == "outer_size") return reply.resolve(size_json(r.width * s, r.height * s)), true;
      return reply.resolve(pos_json(r.x * s, r.y * s)), true;
    }
    if (command == "current_monitor") {
      GdkMonitor* m =
          gw ? gdk_display_get_monitor_at_window(gdk_window_get_display(gw), gw) : nullptr;
      return reply.resolve(monitor_json(m)), true;
    }
    if (command == "internal_toggle_maximize") {
      if (cfg.maximizable && gtk_window_get_resizable(win)) {
        if (gtk_window_is_maximized(win)) {
          gtk_window_unmaximize(win);
        } else {
          gtk_window_maximize(win);
        }
      }
      return reply.resolve(nullptr), true;
    }
    return false;
  }

  if (group == "webview") {
    if (command == "get_all_webviews") {
      Json out = Json::array();
      for (auto* w : windows()) out.push_back({{"label", w->label()}, {"windowLabel", w->label()}});
      return reply.resolve(out), true;
    }
    if (command == "webview_position" || command == "webview_size" ||
        command == "internal_toggle_devtools") {
      WindowImpl* w = target();
      if (!w) return true;
      GtkWidget* view = GTK_WIDGET(w->web_view());
      if (command == "internal_toggle_devtools") {
        if (!webkit_settings_get_enable_developer_extras(
                webkit_web_view_get_settings(w->web_view())))
          return reply.reject("the developer tools are off in this build"), true;
        WebKitWebInspector* insp = webkit_web_view_get_inspector(w->web_view());
        if (webkit_web_inspector_get_web_view(insp)) {
          webkit_web_inspector_close(insp);
        } else {
          webkit_web_inspector_show(insp);
        }
        return reply.resolve(nullptr), true;
      }
      GtkAllocation a;
      gtk_widget_get_allocation(view, &a);
      int s = gtk_widget_get_scale_factor(view);
      if (command == "webview_size")
        return reply.resolve(size_json(a.width * s, a.height * s)), true;
      return reply.resolve(pos_json(a.x * s, a.y * s)), true;
    }
    return false;
  }

  if (group == "menu") {
    if (command == "set_as_help_menu_for_nsapp" || command == "set_as_windows_menu_for_nsapp")
      return reply.reject("menu." + command +
                          " works on macOS only: Linux has no application object to set it on"),
             true;
    return handle_menu(command, call);
  }

  if (group == "tray") return handle_tray(command, call);
  return false;
}

}  // namespace velquin::framework::internal
