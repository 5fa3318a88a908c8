/*
 * Answers the two preference commands: each reads its arguments from the page's call, fetches the
 * managed store, runs one store call under its lock and replies once the lock is released. Every
 * path replies once and returns, and bad arguments are rejected before the store is looked up.
 */
#include "desktop/src/commands/preference_commands.hpp"

#include <optional>
#include <string>

#include "desktop/src/records/records.hpp"
#include "desktop/src/store/local_store.hpp"
#include "desktop/src/store/queries.hpp"

namespace velquin::commands {

namespace fw = framework;
using fw::CommandCall;
using fw::Json;

void get_user_preferences(fw::App& app, const CommandCall& call) {
  auto user_id = fw::arg<std::string>(call, "userId");
  if (!user_id) return call.reply.reject(user_id.error());
  auto db = app.state<store::LocalStore>(call, "db");
  if (!db) return call.reply.reject(db.error());
  // Two layers: the result tells whether the query worked, the optional whether the user has a
  // row. No row resolves to null and is not an error.
  base::Result<std::optional<records::UserPreferences>> prefs;
  {
    auto held = (*db)->lock();
    prefs = store::load_user_preferences(held.conn(), *user_id);
  }
  if (!prefs) return call.reply.reject(prefs.error().text());
  if (!*prefs) return call.reply.resolve(nullptr);
  std::string out;
  records::serialize_user_preferences(**prefs, out);
  call.reply.resolve_raw(std::move(out));
}

void save_user_preferences(fw::App& app, const CommandCall& call) {
  auto prefs = records::deserialize_user_preferences_arg(call.name, "preferences", call.args);
  if (!prefs) {
    const Json& e = prefs.error();
    // A string is unwrapped first, since dump() would put JSON quotes around the text.
    return call.reply.reject(e.is_string() ? e.get<std::string>() : e.dump());
  }
  auto db = app.state<store::LocalStore>(call, "db");
  if (!db) return call.reply.reject(db.error());
  base::Status st;
  {
    auto held = (*db)->lock();
    st = store::upsert_user_preferences(held.conn(), *prefs);
  }
  if (!st) return call.reply.reject(st.error().text());
  call.reply.resolve(nullptr);
}

}  // namespace velquin::commands
