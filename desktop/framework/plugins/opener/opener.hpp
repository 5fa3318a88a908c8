// The opener plugin (group "opener"): URLs and files opened with the system's
// default application, and items shown in the file manager.
//
// Commands: `open_url` {url} within the global URL scope of the group
// (mailto:, tel:, http://, https://), `open_path` {path} within its command
// scope ("/**": absolute paths), `reveal_item_in_dir` {path} or {paths}. The
// outside world is a `Launcher`: GIO in the program, a recorder in tests, so
// nothing opens on a test machine. Launching may block (D-Bus, process
// start), so it runs on the host's worker pool.
//
// Owner: h-plugins. Thread safety: a Launcher is called from worker threads
// and must be safe for concurrent calls; the plugin's `handle` runs on the
// main thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "desktop/framework/plugin.hpp"

namespace velquin::framework::opener {

class Launcher {
 public:
  virtual ~Launcher() = default;
  // Opens a URI (a file is given as its file:// URI) with the default application.
  virtual base::Status open_uri(const std::string& uri) = 0;
  // Shows the items (absolute paths) selected in the file manager.
  virtual base::Status reveal(const std::vector<std::string>& paths) = 0;
};

// The launcher over GIO: g_app_info_launch_default_for_uri; reveal through
// org.freedesktop.FileManager1.ShowItems on the session bus, else the folder's URI.
std::shared_ptr<Launcher> gio_launcher();

// Whether a URL may be opened under the scopes: a valid absolute URI whose
// text matches an allow entry's "url" pattern and no deny entry's.
base::Status check_url(const Scopes& scopes, std::string_view url);
// Whether a path may be opened under the scopes: an absolute path matching an
// allow entry's "path" pattern and no deny entry's.
base::Status check_path(const Scopes& scopes, std::string_view path);
// A file:// URI for an absolute path.
base::Result<std::string> path_uri(std::string_view path);

class OpenerPlugin final : public Plugin {
 public:
  explicit OpenerPlugin(std::shared_ptr<Launcher> launcher = gio_launcher());

  std::string_view name() const override { return "opener"; }
  std::string page_script() const override;
  void attach(PluginHost& host) override { host_ = &host; }
  bool handle(PluginCall call) override;

 private:
  std::shared_ptr<Launcher> launcher_;
  PluginHost* host_ = nullptr;
};

}  // namespace velquin::framework::opener
