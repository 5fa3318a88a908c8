/*
 * Decides whether a page call may go ahead and which scopes travel with it. `check` tests a key
 * against the denied keys, then the grant table, keeps the grants that fit the window and page,
 * and gathers their scopes before those of the group. `build_resolved` fills the built-in tables
 * from the framework's command table and a local list of plugin rows, with integer ids tying
 * grants to command scopes. `scope_admits` then holds a single value against scopes such as
 * `check` returns, using the same glob matcher that tests window labels.
 */
#include "desktop/framework/permissions.hpp"

#include <algorithm>
#include <initializer_list>
#include <utility>

namespace velquin::framework {
namespace {

constexpr std::string_view kPrefix = "plugin:";

// The framework's own commands, from the one table the channel dispatches by:
// group, command and the permission of the group that grants it to "main".
struct FrameworkRow {
  std::string_view group;
  std::string_view command;
  std::string_view permission;
};
// The macro turns each table entry into three string literals and drops the handler and whatever
// follows the permission, so no handler needs to be declared here. It has to be defined before the
// include.
constexpr FrameworkRow kFrameworkRows[] = {
#define FRAMEWORK_COMMAND(group, command, handler, permission, ...) {#group, #command, #permission},
#include "desktop/framework/command_table.inc"
#undef FRAMEWORK_COMMAND
};

// The framework's own groups carry their permissions under "core:".
bool is_core_group(std::string_view group) {
  // Rows of whatever permission count, so a command outside its group's default set still gets the
  // "core:" prefix in `refusal`.
  return std::any_of(std::begin(kFrameworkRows), std::end(kFrameworkRows),
                     [&](const FrameworkRow& row) { return row.group == group; });
}

// "window|set_title" → {"window", "set_title"}; no '|' leaves the command empty.
std::pair<std::string_view, std::string_view> split_key(std::string_view rest) {
  auto bar = rest.find('|');
  if (bar == std::string_view::npos) return {rest, {}};
  return {rest.substr(0, bar), rest.substr(bar + 1)};
}

// Labels are matched with '*' stopping at '/', the default of `glob_match`. A grant with an empty
// window list applies to no window.
bool grant_applies(const Grant& grant, std::string_view window_label, bool local_page) {
  if (grant.local_only && !local_page) return false;
  return std::any_of(grant.windows.begin(), grant.windows.end(),
                     [&](const std::string& pattern) { return glob_match(pattern, window_label); });
}

void append(Scopes& into, const Scopes& from) {
  into.allow.insert(into.allow.end(), from.allow.begin(), from.allow.end());
  into.deny.insert(into.deny.end(), from.deny.begin(), from.deny.end());
}

bool glob_at(std::string_view p, std::string_view t, bool star_crosses_slash) {
  while (!p.empty()) {
    if (p[0] == '*') {
      bool any = star_crosses_slash || (p.size() > 1 && p[1] == '*');
      p.remove_prefix(p.size() > 1 && p[1] == '*' ? 2 : 1);
      for (std::size_t n = 0;; ++n) {
        if (glob_at(p, t.substr(n), star_crosses_slash)) return true;
        if (n == t.size() || (!any && t[n] == '/')) return false;
      }
    }
    if (t.empty()) return false;
    if (p[0] != '?' && p[0] != t[0]) return false;
    if (p[0] == '?' && !star_crosses_slash && t[0] == '/') return false;
    p.remove_prefix(1);
    t.remove_prefix(1);
  }
  // The pattern has to cover the whole text: "main" leaves an "x" over in "mainx" and fails.
  return t.empty();
}

PermissionSet build_resolved() {
  struct Row {
    std::string_view group;
    std::initializer_list<std::string_view> commands;
    // Applies to each command of the row, so a group whose commands differ in scope needs separate
    // rows, as `open_path` and `open_url` do.
    std::optional<int> scope_id;
  };
  // The capability of the window "main", one row per granting permission of
  // the plugins; the framework's commands follow from their table.
  const Row rows[] = {
      {"dialog", {"ask", "confirm", "message", "open", "save"}, {}},
      {"opener", {"open_url", "reveal_item_in_dir"}, {}},
      {"opener", {"open_path"}, 1},
      {"shell", {"open"}, {}},
      {"shell", {"execute"}, 2},
      {"updater", {"check", "download", "download_and_install", "install"}, {}},
  };

  PermissionSet::GrantTable allowed;
  // Appends instead of assigning, so a command named in two rows would carry two grants, and
  // `check` would add up the scopes of both.
  auto grant = [&](std::string_view group, std::string_view command, std::optional<int> scope_id) {
    std::string key = std::string(kPrefix) + std::string(group) + "|" + std::string(command);
    allowed[key].push_back(
        Grant{.local_only = true, .windows = {"main"}, .webviews = {}, .scope_id = scope_id});
  };
  // Each framework command its group's default set grants (core:GROUP:default).
  for (const FrameworkRow& row : kFrameworkRows)
    if (row.permission == "default") grant(row.group, row.command, std::nullopt);
  for (const Row& row : rows)
    for (std::string_view command : row.commands) grant(row.group, command, row.scope_id);

  // The ids 1 and 2 must agree with those in the rows above. `check` skips an id it can't find, so
  // a mismatch would still admit the call, but without that scope.
  std::map<int, Scopes> command_scopes;
  command_scopes[1].allow.push_back(Json{{"path", "/**"}});
  command_scopes[2].allow.push_back(
      Json{{"args", true}, {"name", "binaries/velquin"}, {"sidecar", true}});

  std::map<std::string, Scopes, std::less<>> global_scopes;
  for (const char* url : {"mailto:*", "tel:*", "http://*", "https://*"})
    global_scopes["opener"].allow.push_back(Json{{"url", url}});

  return PermissionSet(std::move(allowed), {}, std::move(command_scopes), std::move(global_scopes));
}

}  // namespace

PermissionSet::PermissionSet(GrantTable allowed, std::set<std::string, std::less<>> denied,
                             std::map<int, Scopes> command_scopes,
                             std::map<std::string, Scopes, std::less<>> global_scopes)
    : allowed_(std::move(allowed)),
      denied_(std::move(denied)),
      command_scopes_(std::move(command_scopes)),
      global_scopes_(std::move(global_scopes)) {}

std::expected<Scopes, std::string> PermissionSet::check(std::string_view key,
                                                        std::string_view window_label,
                                                        bool local_page) const {
  if (!key.starts_with(kPrefix)) return Scopes{};
  // Denied keys are tested before the grants are looked at, so no grant can override them.
  if (denied_.contains(key)) return std::unexpected(refusal(key));
  auto it = allowed_.find(key);
  if (it == allowed_.end()) return std::unexpected(refusal(key));

  Scopes scopes;
  bool admitted = false;
  for (const Grant& grant : it->second) {
    if (!grant_applies(grant, window_label, local_page)) continue;
    admitted = true;
    // A grant without a scope id still admits the call; it just adds no entries.
    if (!grant.scope_id) continue;
    auto scope = command_scopes_.find(*grant.scope_id);
    if (scope != command_scopes_.end()) append(scopes, scope->second);
  }
  // A listed key is not enough: a call from another window finds the key but no applying grant,
  // and ends here.
  if (!admitted) return std::unexpected(refusal(key));

  auto [group, command] = split_key(key.substr(kPrefix.size()));
  // Appended once per call, after the loop, however many grants applied. For `open_path` this
  // makes one command entry followed by four URL entries.
  if (auto global = global_scopes_.find(group); global != global_scopes_.end())
    append(scopes, global->second);
  return scopes;
}

const PermissionSet& PermissionSet::resolved() {
  static const PermissionSet set = build_resolved();
  return set;
}

std::size_t PermissionSet::count_in_group(std::string_view group) const {
  // The closing '|' keeps a group from counting the keys of a longer name: "web" must not match
  // "plugin:webview|...".
  std::string prefix = std::string(kPrefix) + std::string(group) + "|";
  return static_cast<std::size_t>(
      std::count_if(allowed_.begin(), allowed_.end(),
                    [&](const auto& e) { return std::string_view(e.first).starts_with(prefix); }));
}

std::string refusal(std::string_view key) {
  std::string_view rest = key.starts_with(kPrefix) ? key.substr(kPrefix.size()) : key;
  auto [group, command] = split_key(rest);
  // For "plugin:window|set_title" this builds "core:window:allow-set-title". Underscores become
  // hyphens in the permission only; the text before it keeps "window.set_title".
  std::string permission = is_core_group(group) ? "core:" : "";
  permission += group;
  permission += ":allow-";
  for (char c : command) permission += c == '_' ? '-' : c;
  std::string text(group);
  text += ".";
  text += command;
  text += " not allowed. Permissions associated with this command: ";
  text += permission;
  return text;
}

bool glob_match(std::string_view pattern, std::string_view text, bool star_crosses_slash) {
  return glob_at(pattern, text, star_crosses_slash);
}

bool scope_admits(const Scopes& scopes, std::string_view member, std::string_view value,
                  bool star_crosses_slash) {
  auto matches = [&](const Json& entry) {
    if (!entry.is_object()) return false;
    auto it = entry.find(std::string(member));
    // The type is tested before `get_ref`, which throws when the value is not a string.
    return it != entry.end() && it->is_string() &&
           glob_match(it->get_ref<const std::string&>(), value, star_crosses_slash);
  };
  // Deny is tested first and wins over a matching allow entry. An empty allow list admits nothing,
  // so a call without scopes fails this test for whatever value it is given.
  if (std::any_of(scopes.deny.begin(), scopes.deny.end(), matches)) return false;
  return std::any_of(scopes.allow.begin(), scopes.allow.end(), matches);
}

}  // namespace velquin::framework
