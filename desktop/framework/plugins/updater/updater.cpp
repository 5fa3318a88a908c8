/*
 * Serves the page's update commands in three steps that share one State. A check asks the
 * endpoints for a release manifest and files a newer release under a fresh rid; a download fetches
 * that release's package and keeps it only once its signature holds; an install verifies the kept
 * bytes again and hands them to install_package. UpdaterPlugin::handle validates the arguments and
 * finds the rid itself, then gives the slow work to the host as a task that answers through the
 * call's reply. An install therefore needs an earlier download of the same rid, and a download an
 * earlier check.
 */
#include "desktop/framework/plugins/updater/updater.hpp"

#include <unistd.h>

#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "base/ascii.hpp"
#include "base/http_out.hpp"
#include "desktop/framework/plugins/updater/minisign.hpp"
#include "desktop/framework/plugins/updater/package.hpp"

namespace velquin::framework::updater {

namespace fs = std::filesystem;

namespace {

// Lives in State::pending from the check that found it until its install succeeds. The other
// fields are set by check and stay unchanged; package is written and read by tasks under
// State::mu.
struct PendingUpdate {
  std::int64_t rid = 0;
  SemanticVersion version;
  std::string url;
  std::string signature;
  std::optional<std::string> package;  // set only once verified
};

bool is_https(std::string_view url) { return base::ascii::StartsWithFold(url, "https://"); }

// The search resumes after the inserted text, so a replacement that contains the placeholder is
// not expanded again. The placeholder must not be empty, or the loop would not end.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

struct Fetched {
  long status = 0;
  std::string body;
};

struct Sink {
  std::string* out;
  size_t limit;
  bool too_big = false;
};

// libcurl's write callback. The size is tested before appending, so the body never grows past the
// limit; returning 0 for a non-empty chunk makes libcurl abort the transfer, and too_big records
// why.
size_t write_cb(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t len = size * n;
  if (sink->out->size() + len > sink->limit) {
    sink->too_big = true;
    return 0;
  }
  sink->out->append(data, len);
  return len;
}

// Performs one GET and returns the body with its status. A status such as 404 still counts as
// success here, so callers must test it; errors cover refused addresses, failed transfers and
// bodies over the limit. The timeout spans the whole transfer, not each read.
base::Result<Fetched> fetch(const std::string& url, const std::vector<std::string>& headers,
                            std::int64_t timeout_ms, size_t limit, const std::string& ca_pem) {
  if (!is_https(url)) return base::fail("only HTTPS addresses are allowed: " + url);
  base::http_out::Easy handle = base::http_out::NewEasy(base::http_out::Schemes::kHttpsOnly);
  if (!handle) return base::fail("cannot start an HTTPS request");
  CURL* curl = handle.get();
  Fetched result;
  Sink sink{&result.body, limit};
  char errbuf[CURL_ERROR_SIZE] = {0};
  base::http_out::CurlList list;
  for (const auto& h : headers) {
    if (auto st = list.AddLine(h); !st)
      return base::fail("request to " + url + " failed: " + st.error().text());
  }
  if (auto st = base::http_out::SetURL(curl, url); !st)
    return base::fail("request to " + url + " failed: " + st.error().text());
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_ms));
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "Velquin updater");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_cb);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_blob ca{};
  if (!ca_pem.empty()) {
    ca.data = const_cast<char*>(ca_pem.data());
    ca.len = ca_pem.size();
    ca.flags = CURL_BLOB_COPY;
    curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &ca);
  }
  CURLcode rc = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
  // Tested before rc, because an aborted write also makes curl_easy_perform fail, and its message
  // would hide the real cause.
  if (sink.too_big) return base::fail("the answer from " + url + " is too large");
  if (rc != CURLE_OK)
    return base::fail("request to " + url +
                      " failed: " + (errbuf[0] ? errbuf : curl_easy_strerror(rc)));
  return result;
}

// The package entry of a manifest for the target: {"url", "signature"}.
base::Result<std::pair<std::string, std::string>> package_entry(const Json& manifest,
                                                                const std::string& target) {
  // A manifest without "platforms" is itself the entry, with url and signature at its top level.
  // Once "platforms" exists, only the target's entry in it counts, and there is no falling back to
  // the top level.
  const Json* entry = &manifest;
  if (manifest.contains("platforms")) {
    const Json& platforms = manifest["platforms"];
    if (!platforms.is_object() || !platforms.contains(target))
      return base::fail("the release has no package for " + target);
    entry = &platforms[target];
  }
  auto text = [&](const char* key) -> std::optional<std::string> {
    if (!entry->is_object() || !entry->contains(key) || !(*entry)[key].is_string())
      return std::nullopt;
    return (*entry)[key].get<std::string>();
  };
  auto url = text("url");
  auto signature = text("signature");
  if (!url || !signature) return base::fail("the release lacks the package's url or signature");
  return std::pair{*url, *signature};
}

}  // namespace

// Held through a shared_ptr that each task copies, so a running task keeps it alive even if the
// plugin is destroyed first. opts is filled in the constructor and only read afterwards, which is
// why mu does not guard it.
struct UpdaterPlugin::State {
  UpdaterOptions opts;
  std::mutex mu;  // guards next_rid and pending
  std::int64_t next_rid = 1;
  std::map<std::int64_t, std::shared_ptr<PendingUpdate>> pending;
  std::mutex install_mu;  // one install at a time

  base::Result<PublicKey> public_key() const {
    const Json& pk = opts.settings.is_object() && opts.settings.contains("pubkey")
                         ? opts.settings["pubkey"]
                         : Json();
    if (!pk.is_string() || pk.get<std::string>().empty())
      return base::fail("the updater has no public key configured");
    auto key = parse_public_key(pk.get<std::string>());
    if (!key) return base::fail_wrap("the updater's public key is invalid", key.error());
    return key;
  }

  base::Result<std::vector<std::string>> endpoints() const {
    const Json& list = opts.settings.is_object() && opts.settings.contains("endpoints")
                           ? opts.settings["endpoints"]
                           : Json();
    std::vector<std::string> out;
    if (list.is_array())
      for (const auto& e : list)
        if (e.is_string()) out.push_back(e.get<std::string>());
    if (out.empty()) return base::fail("the updater has no update endpoint configured");
    // One address without HTTPS rejects the whole list, whereas entries that are not texts were
    // simply skipped above. fetch repeats the test on the address after its placeholders are
    // filled in.
    for (const auto& url : out)
      if (!is_https(url)) return base::fail("update endpoints must use HTTPS: " + url);
    return out;
  }

  // Hands out a shared pointer, so a task can go on using the update after an install has erased
  // it from the map.
  std::shared_ptr<PendingUpdate> find(std::int64_t rid) {
    std::lock_guard lock(mu);
    auto it = pending.find(rid);
    return it == pending.end() ? nullptr : it->second;
  }

  // The answer of `check`: null, or the pending update's description.
  CallResult check(const std::vector<std::string>& endpoints,
                   const std::vector<std::string>& headers, std::int64_t timeout_ms) {
    // Endpoints are tried in order. A failed request, an unexpected status or an unusable manifest
    // is remembered in last_error and the next one is tried. The first usable answer decides:
    // status 204 or a version that is not newer gives null at once, even if a later endpoint has a
    // newer release.
    std::string last_error;
    for (std::string url : endpoints) {
      // With version 1.4.0, an address ending in "/{{target}}-{{arch}}/{{current_version}}"
      // becomes "/linux-x86_64/1.4.0". The loop variable is a copy, so the configured text keeps
      // its placeholders.
      replace_all(url, "{{current_version}}", opts.current_version.to_string());
      replace_all(url, "{{target}}", "linux");
      replace_all(url, "{{arch}}", "x86_64");
      auto got = fetch(url, headers, timeout_ms, opts.max_manifest_bytes, opts.ca_pem);
      if (!got) {
        last_error = got.error().text();
        continue;
      }
      if (got->status == 204) return Json();  // the server's way to say "nothing new"
      if (got->status != 200) {
        last_error = url + " answered status " + std::to_string(got->status);
        continue;
      }
      Json manifest = Json::parse(got->body, nullptr, false);
      // Parsing does not throw here: invalid JSON gives a discarded value, which is not an object.
      // On an object without "version", the lookup adds a null, which fails the text test.
      if (!manifest.is_object() || !manifest["version"].is_string()) {
        last_error = url + " did not answer a release manifest";
        continue;
      }
      std::string text = manifest["version"].get<std::string>();
      if (text.starts_with('v')) text.erase(0, 1);
      auto version = SemanticVersion::parse(text);
      if (!version) {
        last_error = "the release version is not a semantic version: " + text;
        continue;
      }
      if (*version <= opts.current_version) return Json();
      auto entry = package_entry(manifest, opts.target);
      if (!entry) {
        last_error = entry.error().text();
        continue;
      }
      // Unlike the failures above, this one ends the check with an error instead of moving to the
      // next endpoint.
      if (!is_https(entry->first))
        return std::unexpected("the update package must be served over HTTPS: " + entry->first);
      auto update = std::make_shared<PendingUpdate>();
      update->version = *version;
      update->url = entry->first;
      update->signature = entry->second;
      {
        // The number is taken and the entry stored under one lock, so checks running together get
        // different rids. Two checks that find the same release get a rid each.
        std::lock_guard lock(mu);
        update->rid = next_rid++;
        pending[update->rid] = update;
      }
      Json answer = {{"rid", update->rid},
                     {"currentVersion", opts.current_version.to_string()},
                     {"version", version->to_string()},
                     {"date", manifest.value("pub_date", Json())},
                     {"body", manifest.value("notes", Json())},
                     {"rawJson", manifest}};
      return answer;
    }
    return std::unexpected("could not fetch a valid release manifest: " + last_error);
  }

  // Fetches and verifies the package; only a verified package is kept.
  CallResult download(const std::shared_ptr<PendingUpdate>& update) {
    // Key and signature are parsed before the request, so a broken setting fails without a long
    // download. The package gets ten times the default timeout. If any step fails, a package kept
    // from an earlier download of this update stays as it was.
    auto key = public_key();
    if (!key) return std::unexpected(key.error().text());
    auto sig = parse_signature(update->signature);
    if (!sig) return std::unexpected("the update's signature is invalid: " + sig.error().text());
    auto got =
        fetch(update->url, {}, opts.default_timeout_ms * 10, opts.max_package_bytes, opts.ca_pem);
    if (!got) return std::unexpected("could not download the update: " + got.error().text());
    if (got->status != 200)
      return std::unexpected("could not download the update: " + update->url + " answered status " +
                             std::to_string(got->status));
    if (auto ok = verify(*key, *sig, got->body); !ok)
      return std::unexpected("the update package failed verification: " + ok.error().text());
    // Read before the body is moved away, after which its size can no longer be relied on.
    size_t length = got->body.size();
    {
      std::lock_guard lock(mu);
      update->package = std::move(got->body);
    }
    return Json{{"rid", update->rid}, {"contentLength", length}};
  }

  CallResult install(const std::shared_ptr<PendingUpdate>& update) {
    // A private copy lets the check and the install run without holding mu, and a download
    // finishing meanwhile cannot change the bytes between being verified and being unpacked.
    std::optional<std::string> package;
    {
      std::lock_guard lock(mu);
      package = update->package;
    }
    if (!package) return std::unexpected(std::string("the update has not been downloaded"));
    // Checked again right before anything is replaced.
    auto key = public_key();
    if (!key) return std::unexpected(key.error().text());
    auto sig = parse_signature(update->signature);
    if (!sig) return std::unexpected("the update's signature is invalid: " + sig.error().text());
    if (auto ok = verify(*key, *sig, *package); !ok)
      return std::unexpected("the update package failed verification: " + ok.error().text());
    std::lock_guard install_lock(install_mu);
    if (auto st = install_package(*package, opts.install_dir, opts.program_name); !st)
      return std::unexpected("could not install the update: " + st.error().text());
    // The entry goes only after a successful install, so a failed one can be tried again without a
    // new download. This is also the one place that holds both locks, install_mu first.
    std::lock_guard lock(mu);
    pending.erase(update->rid);
    return Json();
  }
};

UpdaterOptions options_from_context(const AppContext& context) {
  UpdaterOptions o;
  o.settings = context.plugin_config("updater");
  o.current_version = context.package_info.version;
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    o.install_dir = exe.parent_path();
    o.program_name = exe.filename().string();
  }
  return o;
}

// Fills in only what the caller left empty, from the path of the running program. It has to be
// read before an install: on Linux the link follows the running file when its folder is renamed,
// and would then name the old version's new place.
UpdaterPlugin::UpdaterPlugin(UpdaterOptions options) : state_(std::make_shared<State>()) {
  if (options.install_dir.empty() || options.program_name.empty()) {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (options.install_dir.empty() && !ec) options.install_dir = exe.parent_path();
    if (options.program_name.empty() && !ec) options.program_name = exe.filename().string();
  }
  state_->opts = std::move(options);
}

UpdaterPlugin::~UpdaterPlugin() = default;

// False means that the command is not one of the updater's and no reply was given. Once true is
// returned, the call has been answered or a task holds the reply.
bool UpdaterPlugin::handle(PluginCall call) {
  const std::string& cmd = call.command;
  if (cmd != "check" && cmd != "download" && cmd != "install" && cmd != "download_and_install")
    return false;
  if (!host_) {
    call.reply.reject("the updater is not attached to the application");
    return true;
  }
  const Json& args = call.args.is_object() ? call.args : Json::object();
  auto state = state_;
  Reply reply = call.reply;

  if (cmd == "check") {
    auto endpoints = state->endpoints();
    if (!endpoints) {
      reply.reject(endpoints.error().text());
      return true;
    }
    // A key that is missing or cannot be parsed stops the check here, before a release is offered
    // that download would have to refuse.
    if (auto key = state->public_key(); !key) {
      reply.reject(key.error().text());
      return true;
    }
    std::vector<std::string> headers = {"Accept: application/json"};
    if (args.contains("headers")) {
      if (!args["headers"].is_object()) {
        reply.reject("headers must be an object of texts");
        return true;
      }
      for (const auto& [k, v] : args["headers"].items()) {
        if (!v.is_string()) {
          reply.reject("headers must be an object of texts");
          return true;
        }
        std::string line = k + ": " + v.get<std::string>();
        // A line break in a name or value would start another header line, and a colon in the name
        // would shift where the value begins. The explicit length 3 keeps the NUL in the search
        // set. These headers go to the endpoints only; the package request carries none.
        if (line.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos || k.empty() ||
            k.find(':') != std::string::npos) {
          reply.reject("invalid header: " + k);
          return true;
        }
        headers.push_back(std::move(line));
      }
    }
    std::int64_t timeout = state->opts.default_timeout_ms;
    if (args.contains("timeout")) {
      if (!args["timeout"].is_number_integer() || args["timeout"].get<std::int64_t>() <= 0) {
        reply.reject("timeout must be a positive number of milliseconds");
        return true;
      }
      timeout = args["timeout"].get<std::int64_t>();
    }
    host_->run_task([state, reply, endpoints = std::move(*endpoints), headers, timeout] {
      reply.answer(state->check(endpoints, headers, timeout));
    });
    return true;
  }

  if (!args.contains("rid") || !args["rid"].is_number_integer()) {
    reply.reject("missing the update's rid");
    return true;
  }
  auto update = state->find(args["rid"].get<std::int64_t>());
  if (!update) {
    reply.reject("no such update: run check first");
    return true;
  }
  // Capturing cmd copies the text, although it is a reference into call, which is gone when handle
  // returns. For download_and_install the reply is answered once: with the download's error if
  // that fails, otherwise with the install's result, and the download's own answer is dropped.
  host_->run_task([state, reply, update, cmd] {
    if (cmd == "download") return reply.answer(state->download(update));
    if (cmd == "install") return reply.answer(state->install(update));
    auto downloaded = state->download(update);
    if (!downloaded) return reply.answer(std::move(downloaded));
    reply.answer(state->install(update));
  });
  return true;
}

// The script does nothing without window.__VELQUIN__ or when the updater is already there, so
// running it twice is harmless. The page's check passes its options on as the arguments read in
// handle (headers, timeout) and wraps a non-null answer in an Update, whose methods send back the
// rid copied from that answer.
std::string UpdaterPlugin::page_script() const {
  return R"JS((function () {
  const velquin = window.__VELQUIN__;
  if (!velquin || velquin.updater) return;
  const invoke = (command, args) => velquin.core.invoke("plugin:updater|" + command, args || {});
  class Update {
    constructor(metadata) { Object.assign(this, metadata); }
    download() { return invoke("download", { rid: this.rid }); }
    install() { return invoke("install", { rid: this.rid }); }
    downloadAndInstall() { return invoke("download_and_install", { rid: this.rid }); }
  }
  Object.defineProperty(velquin, "updater", {
    value: Object.freeze({
      async check(options) {
        const metadata = await invoke("check", options || {});
        return metadata ? new Update(metadata) : null;
      },
    }),
    enumerable: true,
  });
})();
)JS";
}

}  // namespace velquin::framework::updater
