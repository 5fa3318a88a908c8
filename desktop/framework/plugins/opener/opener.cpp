/*
 * Opens URLs and paths with the desktop's default application, and shows items in the file
 * manager. OpenerPlugin::handle checks the arguments first and rejects bad ones at once. What
 * passes becomes a closure over the launcher, which goes to the host's run_task, or runs in place
 * when there is no host, and then settles the reply. The GIO launcher does the work through GLib
 * and the session bus.
 */
#include "desktop/framework/plugins/opener/opener.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>
#include <utility>

#include "base/ascii.hpp"
#include "desktop/framework/permissions.hpp"

namespace velquin::framework::opener {
namespace {

// Takes ownership: the message is copied before the error is freed, so the caller must not use the
// pointer again. A null error is fine.
std::string take_error(GError* error) {
  std::string text = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

class GioLauncher final : public Launcher {
 public:
  base::Status open_uri(const std::string& uri) override {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error))
      return base::fail("failed to open " + uri + ": " + take_error(error));
    return {};
  }

  // Converts all paths before it shows anything, so one unusable path fails the whole request. If
  // the bus call fails, only the first item counts: for "/home/user/a.txt" the folder "/home/user"
  // is opened, without a selection.
  base::Status reveal(const std::vector<std::string>& paths) override {
    if (paths.empty()) return base::fail("no item to reveal");
    std::vector<std::string> uris;
    for (const auto& path : paths) {
      auto uri = path_uri(path);
      if (!uri) return base::fail(uri.error());
      uris.push_back(std::move(*uri));
    }
    if (show_items(uris)) return {};
    // No file manager on the bus: open the first item's folder instead.
    auto folder = path_uri(std::filesystem::path(paths.front()).parent_path().string());
    if (!folder) return base::fail(folder.error());
    return open_uri(*folder);
  }

 private:
  // False means only that the items could not be shown this way. The error text is dropped, as
  // reveal has a fallback; take_error is called just to free it.
  static bool show_items(const std::vector<std::string>& uris) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
      take_error(error);
      return false;
    }
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
    for (const auto& uri : uris) g_variant_builder_add(&builder, "s", uri.c_str());
    // Blocks for up to 5000 ms. NO_AUTO_START keeps the bus from launching a file manager for this
    // call, so one that isn't running leads to the fallback. The call takes over the floating
    // variant, and g_variant_new has already used up the builder.
    GVariant* result = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &builder, ""), nullptr,
        G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, &error);
    g_object_unref(bus);
    if (!result) {
      take_error(error);
      return false;
    }
    g_variant_unref(result);
    return true;
  }
};

// The scheme of a URL in lower case, the rest unchanged, so "HTTPS://x" meets "https://*".
std::string lower_scheme(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) return std::string(url);
  return base::ascii::ToLower(url.substr(0, colon)).append(url.substr(colon));
}

std::optional<std::string> text_arg(const Json& args, const char* key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool has_with(const Json& args) {
  // An explicit null counts as no choice of program, the same as leaving the member out.
  return args.is_object() && args.contains("with") && !args["with"].is_null();
}

constexpr std::string_view kNoWith =
    "opening with a chosen program is not supported: the default application opens it";

constexpr const char* kPageScript = R"JS((function () {
  var v = (window.__VELQUIN__ = window.__VELQUIN__ || {});
  function call(cmd, args) { return window.__VELQUIN__.core.invoke("plugin:opener|" + cmd, args); }
  v.opener = Object.freeze({
    openUrl: function (url) { return call("open_url", { url: url }); },
    openPath: function (path) { return call("open_path", { path: path }); },
    revealItemInDir: function (path) {
      return call("reveal_item_in_dir", Array.isArray(path) ? { paths: path } : { path: path });
    }
  });
})();
)JS";

}  // namespace

std::shared_ptr<Launcher> gio_launcher() { return std::make_shared<GioLauncher>(); }

// The character test comes first: it also refuses a NUL, at which c_str() would end the text early
// for GLib's parser. The scope sees the URL with its scheme in lower case, while the error message
// keeps the caller's spelling.
base::Status check_url(const Scopes& scopes, std::string_view url) {
  std::string text(url);
  // Blanks and control characters are never part of a URL (GLib's parser lets blanks pass).
  bool plain = std::none_of(text.begin(), text.end(),
                            [](unsigned char c) { return c <= 0x20 || c == 0x7f; });
  if (!plain || !g_uri_is_valid(text.c_str(), G_URI_FLAGS_NONE, nullptr))
    return base::fail("not a valid URL: " + text, base::ErrorKind::kInvalidInput);
  if (!scope_admits(scopes, "url", lower_scheme(text), true))
    return base::fail("URL not allowed by the opener's scope: " + text,
                      base::ErrorKind::kInvalidInput);
  return {};
}

// A relative path or an empty one is refused before the scope is asked. So is a NUL byte, where
// path_uri's C string would end.
base::Status check_path(const Scopes& scopes, std::string_view path) {
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos)
    return base::fail("not an absolute path: " + std::string(path), base::ErrorKind::kInvalidInput);
  // Matched in its normal form, so "/a/../b" meets the patterns as "/b".
  std::string normal = std::filesystem::path(path).lexically_normal().string();
  if (!scope_admits(scopes, "path", normal, false))
    return base::fail("path not allowed by the opener's scope: " + std::string(path),
                      base::ErrorKind::kInvalidInput);
  return {};
}

base::Result<std::string> path_uri(std::string_view path) {
  GError* error = nullptr;
  gchar* uri = g_filename_to_uri(std::string(path).c_str(), nullptr, &error);
  if (!uri) return base::fail("not a usable path " + std::string(path) + ": " + take_error(error));
  std::string text(uri);
  g_free(uri);
  return text;
}

OpenerPlugin::OpenerPlugin(std::shared_ptr<Launcher> launcher) : launcher_(std::move(launcher)) {}

std::string OpenerPlugin::page_script() const { return kPageScript; }

bool OpenerPlugin::handle(PluginCall call) {
  const std::string& command = call.command;
  if (command != "open_url" && command != "open_path" && command != "reveal_item_in_dir")
    return false;
  if (has_with(call.args)) {
    call.reply.reject(std::string(kNoWith));
    return true;
  }

  // Each branch fills this with a closure that owns its data and a share of the launcher, so it
  // can run after handle has returned.
  std::function<base::Status()> work;
  if (command == "open_url") {
    auto url = text_arg(call.args, "url");
    if (!url) {
      call.reply.reject("open_url: missing text argument url");
      return true;
    }
    if (auto ok = check_url(call.scopes, *url); !ok) {
      call.reply.reject(ok.error().text());
      return true;
    }
    work = [launcher = launcher_, url = *url] { return launcher->open_uri(url); };
  } else if (command == "open_path") {
    auto path = text_arg(call.args, "path");
    if (!path) {
      call.reply.reject("open_path: missing text argument path");
      return true;
    }
    if (auto ok = check_path(call.scopes, *path); !ok) {
      call.reply.reject(ok.error().text());
      return true;
    }
    auto uri = path_uri(*path);
    if (!uri) {
      call.reply.reject(uri.error().text());
      return true;
    }
    work = [launcher = launcher_, uri = *uri] { return launcher->open_uri(uri); };
  } else {
    std::vector<std::string> paths;
    // path wins when both members are given. One entry of paths that isn't a text rejects the
    // whole request.
    if (auto one = text_arg(call.args, "path")) {
      paths.push_back(*one);
    } else if (call.args.is_object() && call.args.contains("paths") &&
               call.args["paths"].is_array()) {
      for (const auto& p : call.args["paths"]) {
        if (!p.is_string()) {
          call.reply.reject("reveal_item_in_dir: paths must be texts");
          return true;
        }
        paths.push_back(p.get<std::string>());
      }
    }
    if (paths.empty()) {
      call.reply.reject("reveal_item_in_dir: missing argument path or paths");
      return true;
    }
    for (const auto& p : paths) {
      std::error_code ec;
      if (p.empty() || p.front() != '/') {
        call.reply.reject("not an absolute path: " + p);
        return true;
      }
      // With an error_code a failed lookup doesn't throw; it gives false and is reported as a
      // missing item.
      if (!std::filesystem::exists(p, ec)) {
        call.reply.reject("no such file or folder: " + p);
        return true;
      }
    }
    work = [launcher = launcher_, paths = std::move(paths)] { return launcher->reveal(paths); };
  }

  auto run = [work = std::move(work), reply = call.reply] {
    auto done = work();
    if (done)
      reply.resolve(nullptr);
    else
      reply.reject(done.error().text());
  };
  // Without a host the reply is settled before handle returns; with one, its timing is up to
  // run_task.
  if (host_)
    host_->run_task(std::move(run));
  else
    run();
  return true;
}

}  // namespace velquin::framework::opener
