// Windows made from the context's window records: the GTK window, its web
// view, the page scripts, the navigation guard and page events.
#include <cstdio>

#include "base/ascii.hpp"
#include "base/json.hpp"
#include "base/json_text.hpp"
#include "desktop/framework/app_internal.hpp"

namespace velquin::framework::internal {

bool is_app_origin(std::string_view uri) {
  constexpr std::string_view prefix = "velquin://localhost/";
  return uri.starts_with(prefix) || uri == "velquin://localhost";
}

namespace {

bool is_web_url(std::string_view uri) {
  return base::ascii::StartsWithFold(uri, "http://") ||
         base::ascii::StartsWithFold(uri, "https://");
}

// Documents that belong to the page that made them (frames of about:blank,
// srcdoc, data: and blob: addresses).
bool is_inline_document(std::string_view uri) {
  return uri.starts_with("about:") || uri.starts_with("data:") || uri.starts_with("blob:");
}

WebKitUserScript* page_script(const std::string& source, const char* world) {
  static const char* const allow[] = {"velquin://localhost/*", nullptr};
  if (world) {
    return webkit_user_script_new_for_world(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world,
                                            allow, nullptr);
  }
  return webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
}

// The window never leaves the application's origin. A link to the web opens
// in the system browser; a frame may show any page (it gets no channel).
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  auto* w = static_cast<WindowImpl*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION ||
      type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    const char* uri_c = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string_view uri = uri_c ? uri_c : "";
    bool link =
        webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      // No second window: web addresses go to the browser, the rest nowhere.
      if (is_web_url(uri) && webkit_navigation_action_is_user_gesture(action))
        w->app().launch_url(std::string(uri));
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (is_app_origin(uri) || is_inline_document(uri)) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    if (link && is_web_url(uri)) {
      w->app().launch_url(std::string(uri));
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (!is_web_url(uri)) {
      // file:, custom schemes and the like have no place in a window or a frame.
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    // An http(s) load that is not a link: fine for a frame; the response
    // check below stops it if it is the window's own page.
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* resp = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (webkit_response_policy_decision_is_main_frame_main_resource(resp)) {
      const char* uri_c =
          webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(resp));
      std::string_view uri = uri_c ? uri_c : "";
      if (!is_app_origin(uri)) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
    }
  }
  return FALSE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  // A new document has none of the old one's listeners.
  if (event == WEBKIT_LOAD_COMMITTED) static_cast<WindowImpl*>(data)->listeners().by_event.clear();
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<WindowImpl*>(data);
  w->app().window_event(*w, WindowEvent{WindowEventKind::kCloseRequested});
  return FALSE;  // the close goes ahead
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<WindowImpl*>(data);
  w->app().window_destroyed(*w);
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<WindowImpl*>(data);
  w->set_focused(true);
  w->app().window_event(*w, WindowEvent{WindowEventKind::kFocused});
  return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<WindowImpl*>(data);
  w->set_focused(false);
  w->app().window_event(*w, WindowEvent{WindowEventKind::kUnfocused});
  return FALSE;
}

gboolean on_configure(GtkWidget* widget, GdkEventConfigure* e, gpointer data) {
  auto* w = static_cast<WindowImpl*>(data);
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(widget), &width, &height);
  WindowEvent ev{WindowEventKind::kResized, e->x, e->y, width, height};
  w->app().window_event(*w, ev);
  ev.kind = WindowEventKind::kMoved;
  w->app().window_event(*w, ev);
  return FALSE;
}

gboolean on_state(GtkWidget*, GdkEventWindowState* e, gpointer data) {
  auto* w = static_cast<WindowImpl*>(data);
  w->set_fullscreen_state((e->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0);
  return FALSE;
}

GdkPixbuf* icon_pixbuf(const Icon& icon) {
  if (icon.width == 0 || icon.height == 0 ||
      icon.rgba.size() != std::size_t(icon.width) * icon.height * 4)
    return nullptr;
  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, int(icon.width),
                                            int(icon.height), int(icon.width) * 4);
  g_bytes_unref(bytes);
  return pb;
}

}  // namespace

// Applied here: title, size, minimum and maximum size, position and
// centring, resizable, decorations, closable, focusable, focus at start,
// always on top or bottom, all workspaces, task-bar hint, maximized,
// fullscreen, transparent, theme, background colour, visibility, the icon,
// user agent, scripts disabled and developer tools. Carried in the record
// but not applied, as GTK 3 and WebKitGTK have no way to express them:
// separate maximize and minimize switches (the queries answer from the
// record), shadow, link preview, the title-bar style and hidden title,
// keeping the window inside the screen, content protection, first-mouse and
// input-accessory settings, tabbing identifier, traffic-light position,
// window effects and the scroll-bar style. Not built, being off in the
// application's record: a framework file-drop event (drops reach the page
// as ordinary drag events), zoom hot keys, browser extensions, private
// browsing, the https form of the origin, extra browser arguments, a proxy,
// a data folder or store of its own, a parent window, background
// throttling and a window class name.
WindowImpl::WindowImpl(AppImpl& app, const WindowConfig& config) : app_(app), config_(config) {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(window_);
  gtk_window_set_title(win, config_.title.c_str());
  gtk_window_set_default_size(win, int(config_.width), int(config_.height));
  GdkGeometry geo{};
  int hints = 0;
  if (config_.min_width || config_.min_height) {
    geo.min_width = int(config_.min_width.value_or(0));
    geo.min_height = int(config_.min_height.value_or(0));
    hints |= GDK_HINT_MIN_SIZE;
  }
  if (config_.max_width || config_.max_height) {
    geo.max_width = int(config_.max_width.value_or(G_MAXSHORT));
    geo.max_height = int(config_.max_height.value_or(G_MAXSHORT));
    hints |= GDK_HINT_MAX_SIZE;
  }
  if (hints) gtk_window_set_geometry_hints(win, nullptr, &geo, GdkWindowHints(hints));
  if (config_.center) gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  if (config_.x && config_.y) gtk_window_move(win, int(*config_.x), int(*config_.y));
  gtk_window_set_resizable(win, config_.resizable);
  gtk_window_set_decorated(win, config_.decorations);
  gtk_window_set_deletable(win, config_.closable);
  gtk_window_set_accept_focus(win, config_.focusable);
  gtk_window_set_focus_on_map(win, config_.focus);
  gtk_window_set_keep_above(win, config_.always_on_top);
  gtk_window_set_keep_below(win, config_.always_on_bottom);
  gtk_window_set_skip_taskbar_hint(win, config_.skip_taskbar);
  if (config_.visible_on_all_workspaces) gtk_window_stick(win);
  if (config_.maximized) gtk_window_maximize(win);
  if (config_.fullscreen) gtk_window_fullscreen(win);
  if (config_.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(window_);
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(window_, rgba);
    gtk_widget_set_app_paintable(window_, TRUE);
  }
  if (config_.theme) {
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme",
                 *config_.theme == Theme::kDark, nullptr);
  }
  if (GdkPixbuf* pb = icon_pixbuf(app_.context().default_window_icon)) {
    gtk_window_set_icon(win, pb);
    g_object_unref(pb);
  }

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  WebKitUserScript* bridge = page_script(bridge_script(kChannelUnavailable), kChannelWorld);
  webkit_user_content_manager_add_script(ucm, bridge);
  webkit_user_script_unref(bridge);
  for (const auto& src : app_.page_scripts()) {
    WebKitUserScript* s = page_script(src, nullptr);
    webkit_user_content_manager_add_script(ucm, s);
    webkit_user_script_unref(s);
  }

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app_.web_context(),
                                       "user-content-manager", ucm, nullptr));
  g_object_unref(ucm);
  attach_channel(*this, view_);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_javascript(settings, !config_.javascript_disabled);
#ifdef NDEBUG
  bool devtools = config_.devtools.value_or(false);
#else
  bool devtools = config_.devtools.value_or(true);
#endif
  webkit_settings_set_enable_developer_extras(settings, devtools);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  if (config_.user_agent) webkit_settings_set_user_agent(settings, config_.user_agent->c_str());
  if (config_.background_color) {
    const auto& c = *config_.background_color;
    GdkRGBA rgba{c[0] / 255.0, c[1] / 255.0, c[2] / 255.0, c[3] / 255.0};
    webkit_web_view_set_background_color(view_, &rgba);
  } else if (config_.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view_, &clear);
  }

  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus_in), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus_out), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(on_state), this);

  box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_end(GTK_BOX(box_), GTK_WIDGET(view_), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window_), box_);
  accel_ = gtk_accel_group_new();
  gtk_window_add_accel_group(win, accel_);

  std::string page = config_.url;
  while (!page.empty() && page.front() == '/') page.erase(0, 1);
  std::string uri = "velquin://localhost/" + page;
  webkit_web_view_load_uri(view_, uri.c_str());
  gtk_widget_show_all(box_);
  if (config_.visible) gtk_widget_show(window_);
}

WindowImpl::~WindowImpl() {
  if (accel_) g_object_unref(accel_);
}

bool WindowImpl::page_is_local() const {
  if (!view_) return false;
  const char* uri = webkit_web_view_get_uri(view_);
  return uri && is_app_origin(uri);
}

bool WindowImpl::emit(std::string_view event, const Json& payload) {
  if (!view_) return false;
  auto it = listeners_.by_event.find(event);
  if (it == listeners_.by_event.end() || it->second.empty() || !page_is_local()) return true;
  std::string script = "(function(d){if(!d)return;";
  std::string ev;
  base::AppendPlainJSONTextLossy(ev, event);
  const std::string pl = base::WritePlainJSON(payload);
  for (const auto& [id, handler] : it->second) {
    script += "d.dispatch(" + std::to_string(handler) + ",{event:" + ev +
              ",id:" + std::to_string(id) + ",payload:" + pl + "});";
  }
  script += "})(window.__VELQUIN_INTERNALS__);";
  webkit_web_view_evaluate_javascript(view_, script.c_str(), gssize(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
  return true;
}

void WindowImpl::call_handler(std::uint64_t handler, const Json& payload) {
  if (!view_ || !page_is_local()) return;
  std::string script = "window.__VELQUIN_INTERNALS__&&window.__VELQUIN_INTERNALS__.dispatch(" +
                       std::to_string(handler) + "," + base::WritePlainJSON(payload) + ");";
  webkit_web_view_evaluate_javascript(view_, script.c_str(), gssize(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

base::Status WindowImpl::eval(std::string_view script) {
  if (!view_) return base::fail("the window " + config_.label + " is closed");
  webkit_web_view_evaluate_javascript(view_, script.data(), gssize(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
  return {};
}

void WindowImpl::toggle_fullscreen() {
  if (!window_) return;
  if (fullscreen_) {
    gtk_window_unfullscreen(GTK_WINDOW(window_));
  } else {
    gtk_window_fullscreen(GTK_WINDOW(window_));
  }
}

}  // namespace velquin::framework::internal
