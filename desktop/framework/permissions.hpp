// The permission set: which framework and plugin commands a page may call,
// from which window, and with which scopes.
//
// The command channel holds every "plugin:GROUP|COMMAND" call against the set
// before it dispatches it. The built-in table (`resolved()`) is the one of the
// window "main": 102 allowed keys, every grant for local pages of a window
// labelled "main" only, no denied keys, two command scopes (`open_path` of
// "opener", `execute` of "shell") and the global URL scope of "opener".
//
// Keys name the group as the page calls it: the framework's own groups are
// app, event, image, menu, path, resources, tray, webview, window (their
// permissions read "core:app:...", ...), and their grants follow from the
// framework's command table (command_table.inc); the plugins' are dialog,
// opener, shell, updater. The framework's own version query is
// "plugin:app|framework_version".
//
// Owner: h-plugins. Thread safety: a PermissionSet is immutable after
// construction; `check` and every other const member may be called from any
// thread at once. `resolved()` is built once, on first use, thread-safely.
#pragma once

#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/framework/plugin.hpp"

namespace velquin::framework {

// One grant of a command: who may call it, and which command scope it carries.
struct Grant {
  bool local_only = true;             // only pages the application serves itself
  std::vector<std::string> windows;   // glob patterns for the calling window's label
  std::vector<std::string> webviews;  // glob patterns for the calling web view's label
  std::optional<int> scope_id;        // a command scope of the set, by id
};

class PermissionSet {
 public:
  using GrantTable = std::map<std::string, std::vector<Grant>, std::less<>>;

  PermissionSet(GrantTable allowed, std::set<std::string, std::less<>> denied,
                std::map<int, Scopes> command_scopes,
                std::map<std::string, Scopes, std::less<>> global_scopes);

  // Holds one call against the set. `key` is the page's full key
  // ("plugin:opener|open_url"); a key not beginning with "plugin:" is none of
  // the set's business and passes with no scopes. Admitted: the command scopes
  // of the applying grants, then the global scope of the key's group.
  // Refused: the text the page's call fails with (see `refusal`).
  std::expected<Scopes, std::string> check(std::string_view key, std::string_view window_label,
                                           bool local_page) const;

  // The built-in table of the window "main".
  static const PermissionSet& resolved();

  const GrantTable& allowed() const { return allowed_; }
  // How many allowed keys the group (as written in keys: "window", "shell") has.
  std::size_t count_in_group(std::string_view group) const;

 private:
  GrantTable allowed_;
  std::set<std::string, std::less<>> denied_;
  std::map<int, Scopes> command_scopes_;
  std::map<std::string, Scopes, std::less<>> global_scopes_;
};

// The refusal text of a key: "GROUP.COMMAND not allowed. Permissions
// associated with this command: PERMISSIONS", where PERMISSIONS lists the
// permission that would allow the command ("core:window:allow-set-title").
std::string refusal(std::string_view key);

// Glob match: '?' matches one character, '*' any run of characters but '/',
// '**' any run at all. With `star_crosses_slash`, '*' matches '/' too (URLs).
bool glob_match(std::string_view pattern, std::string_view text, bool star_crosses_slash = false);

// Whether `value` is inside the scopes for the member `member` of their
// entries: some allow entry's `member` matches it (a glob) and no deny
// entry's does. Entries without that member are passed over.
bool scope_admits(const Scopes& scopes, std::string_view member, std::string_view value,
                  bool star_crosses_slash);

}  // namespace velquin::framework
