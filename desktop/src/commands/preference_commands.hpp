// The preference commands of the shell's command table: one user's row of
// `user_preferences`, read by user id and written whole.
//
// Thread safety: each runs as a task of the run time and holds the store's
// lock for its one statement.
#pragma once

#include "desktop/framework/app.hpp"

namespace velquin::commands {

void get_user_preferences(framework::App& app, const framework::CommandCall& call);
void save_user_preferences(framework::App& app, const framework::CommandCall& call);

}  // namespace velquin::commands
