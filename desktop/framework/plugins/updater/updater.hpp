// The updater plugin (group "updater"): checks an HTTPS release manifest for
// a newer version, downloads the package, verifies it against the minisign
// public key and installs it in place of the program folder.
//
// Commands (arguments and answers are JSON):
//   check {headers?, timeout?}   -> null when there is no newer version, else
//       {rid, currentVersion, version, date, body, rawJson}
//   download {rid}               -> {rid, contentLength}: fetched and verified
//   install {rid}                -> null: a downloaded package installed
//   download_and_install {rid}   -> null
// The manifest: {"version", "notes"?, "pub_date"?, and "url" + "signature"
// or "platforms": {TARGET: {"url", "signature"}}}; the signature is the
// Base64 of a minisign signature file. Only a version newer than the
// installed one by semantic-version precedence is an update.
//
// Settings (the context's "updater" object): "endpoints" (HTTPS URLs; may
// hold {{current_version}}, {{target}}, {{arch}}) and "pubkey" (the Base64 of
// a minisign public-key file). Other keys are passed over. Only HTTPS is
// spoken, redirects included, and no proxy is taken from the environment.
// A package that does not verify is dropped and changes nothing.
//
// Owner: h-config. Thread safety: `handle` runs on the main thread; the
// network and the install run as tasks on the host's worker pool; the list
// of pending updates is guarded by one mutex inside the plugin's state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "desktop/framework/context.hpp"
#include "desktop/framework/plugin.hpp"

namespace velquin::framework::updater {

struct UpdaterOptions {
  Json settings;                    // the context's "updater" object
  SemanticVersion current_version;  // the installed version
  // The program folder that an install replaces; empty: the folder of the running program.
  std::filesystem::path install_dir;
  // The file an installable package must hold at its top level; empty: the running program's name.
  std::string program_name;
  std::string target = "linux-x86_64";  // the manifest's platform key
  // PEM certificates to trust instead of the system's (tests: the test CA).
  std::string ca_pem;
  std::int64_t default_timeout_ms = 30'000;
  std::size_t max_manifest_bytes = 1 << 20;
  std::size_t max_package_bytes = std::size_t{512} << 20;
};

// The options for the running shell: the context's settings and version, the
// running program's folder and name.
UpdaterOptions options_from_context(const AppContext& context);

class UpdaterPlugin final : public Plugin {
 public:
  explicit UpdaterPlugin(UpdaterOptions options);
  ~UpdaterPlugin() override;

  std::string_view name() const override { return "updater"; }
  std::string page_script() const override;
  void attach(PluginHost& host) override { host_ = &host; }
  bool handle(PluginCall call) override;

  struct State;

 private:
  std::shared_ptr<State> state_;
  PluginHost* host_ = nullptr;
};

}  // namespace velquin::framework::updater
