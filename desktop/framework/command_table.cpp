// The framework's command table (command_table.inc) as the channel reads it.
#include <map>
#include <stdexcept>
#include <utility>

#include "desktop/framework/app_internal.hpp"

namespace velquin::framework::internal {

namespace {

// Stringizing makes the group, command and permission names literals, while the handler must exist
// in `commands` or the build fails; whatever follows the permission becomes the row's argument
// list.
const FrameworkCommand kCommands[] = {
#define FRAMEWORK_COMMAND(group, command, handler, permission, ...) \
  {#group, #command, &commands::handler, #permission, {__VA_ARGS__}},
#include "desktop/framework/command_table.inc"
#undef FRAMEWORK_COMMAND
};

}  // namespace

std::span<const FrameworkCommand> framework_commands() { return kCommands; }

const FrameworkCommand* find_framework_command(std::string_view group, std::string_view name) {
  using Key = std::pair<std::string_view, std::string_view>;
  // Built once, on the first lookup, and safe against concurrent first calls. The keys are views
  // into the static rows, so they stay valid as long as the map.
  static const std::map<Key, const FrameworkCommand*> by_key = [] {
    std::map<Key, const FrameworkCommand*> m;
    for (const FrameworkCommand& row : kCommands) {
      // emplace keeps the first row of a repeated pair, so without this throw the second handler
      // would silently never run.
      if (!m.emplace(Key(row.group, row.name), &row).second)
        throw std::logic_error("the framework command " + std::string(row.group) + "|" +
                               std::string(row.name) + " has two rows");
    }
    return m;
  }();
  auto it = by_key.find(Key(group, name));
  return it == by_key.end() ? nullptr : it->second;
}

// Throws even when the page did send the argument: with a row listing only `a`, reading `b` fails
// the call through guard_command.
void CoreCall::check_declared(std::string_view key) const {
  for (std::string_view declared : command.args)
    if (declared == key) return;
  throw std::logic_error("the handler of " + std::string(command.group) + "|" +
                         std::string(command.name) + " reads the argument `" + std::string(key) +
                         "`, which its row does not list");
}

}  // namespace velquin::framework::internal
