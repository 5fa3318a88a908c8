// The contract between the framework's command channel and its plugins.
//
// A plugin owns one command group ("shell", "opener", "dialog", "updater"):
// the page calls "plugin:GROUP|COMMAND" and, once the permission set admitted
// the call, the framework hands it to the plugin's `handle` on the main thread
// with the scopes that apply. The plugin answers through the call's `Reply`,
// exactly once, from any thread; the framework carries the answer back to the
// page on the main thread.
//
// The framework gives each plugin a `PluginHost` when the plugin is
// registered: the way to run blocking work off the main thread, to come back
// to it, and to reach the pages. The host outlives every plugin.
//
// Thread safety: `handle` and `attach` run on the main thread only. `Reply`
// and `PluginHost` may be used from any thread.
#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace velquin::framework {

using Json = nlohmann::json;

// The answer of one page call: a JSON value, or an error text.
using CallResult = std::expected<Json, std::string>;

// Answers one call. Copies share one slot, so only the first answer counts;
// later ones are dropped. Cheap to copy; safe from any thread.
//
// `resolve_raw` answers with a JSON text its writer made, which goes to the
// page as it stands: a record keeps its field order and nothing parses it
// again. The writer vouches that it is one JSON value in valid UTF-8. A reply
// made without a raw sink (outside the channel) parses it once instead.
class Reply {
 public:
  using Sink = std::function<void(CallResult)>;
  using RawSink = std::function<void(std::string)>;

  explicit Reply(Sink sink, RawSink raw = nullptr)
      : slot_(std::make_shared<Slot>(std::move(sink), std::move(raw))) {}

  void resolve(Json value) const { answer(CallResult(std::move(value))); }
  void reject(std::string message) const { answer(std::unexpected(std::move(message))); }
  void answer(CallResult result) const {
    if (slot_->answered.exchange(true)) return;
    slot_->sink(std::move(result));
  }
  void resolve_raw(std::string json_text) const {
    if (slot_->answered.exchange(true)) return;
    if (slot_->raw) return slot_->raw(std::move(json_text));
    Json value = Json::parse(json_text, nullptr, false);
    if (value.is_discarded()) {
      slot_->sink(std::unexpected(std::string("the command's answer is not valid JSON")));
    } else {
      slot_->sink(std::move(value));
    }
  }
  bool answered() const { return slot_->answered.load(); }

 private:
  struct Slot {
    Slot(Sink s, RawSink r) : sink(std::move(s)), raw(std::move(r)) {}
    Sink sink;
    RawSink raw;
    std::atomic<bool> answered{false};
  };
  std::shared_ptr<Slot> slot_;
};

// The scopes that apply to an admitted call: the command scopes of its
// applying grants and the global scope of its group. Each entry is a
// structured value (for example {"url": "https://*"}).
struct Scopes {
  std::vector<Json> allow;
  std::vector<Json> deny;
};

// One admitted page call of a plugin's group.
struct PluginCall {
  std::string window_label;  // the calling window
  std::string command;       // the command alone, without "plugin:GROUP|"
  Json args;                 // the page's argument object
  Scopes scopes;
  Reply reply;
};

// What the framework offers a plugin.
class PluginHost {
 public:
  virtual ~PluginHost() = default;
  // Runs `task` on the framework's worker pool.
  virtual void run_task(std::function<void()> task) = 0;
  // Runs `fn` on the main thread (GTK may be touched there).
  virtual void run_on_main(std::function<void()> fn) = 0;
  // Emits an event to the page of the window `label`; false when there is no such window.
  virtual bool emit_to(std::string_view label, std::string_view event, const Json& payload) = 0;
};

class Plugin {
 public:
  virtual ~Plugin() = default;
  // The command group this plugin owns ("shell", "opener", ...).
  virtual std::string_view name() const = 0;
  // Script injected into every page of the application's origin before the
  // page's own scripts; it sits beside `core` and `event` on window.__VELQUIN__.
  virtual std::string page_script() const { return {}; }
  // Called once, on the main thread, when the plugin is registered.
  virtual void attach(PluginHost& host) { (void)host; }
  // Returns false when the group has no such command; the framework then
  // rejects the call with "Command NAME not found". Otherwise the call is
  // answered exactly once through `call.reply`.
  virtual bool handle(PluginCall call) = 0;
};

}  // namespace velquin::framework
