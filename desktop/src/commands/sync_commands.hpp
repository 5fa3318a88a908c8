// The sync commands of the shell's command table: point synchronisation at a
// workspace's file and server, hand over the access token, change the period,
// force a cycle and read the status. All five work on the one `SyncService`
// registered at set-up.
//
// Thread safety: each runs as a task of the run time and takes the service's
// locks in its order (cycle, state, store or token holder). `force_sync` and a
// `set_active_workspace` that must wait for a running cycle wait as queued
// continuations of the cycle lock and answer from there, so no worker is held
// while they wait.
#pragma once

#include <string>

#include "desktop/framework/app.hpp"
#include "desktop/src/sync/service.hpp"

namespace velquin::commands {

using SyncStatus = sync::SyncStatus;
std::string serialize_sync_status(const SyncStatus& status);

void set_active_workspace(framework::App& app, const framework::CommandCall& call);
void set_sync_token(framework::App& app, const framework::CommandCall& call);
void set_sync_interval(framework::App& app, const framework::CommandCall& call);
void force_sync(framework::App& app, const framework::CommandCall& call);
void get_sync_status(framework::App& app, const framework::CommandCall& call);

}  // namespace velquin::commands
