#pragma once
// The host's side of updates: the updater built from the hosting manifest's settings, the
// checks (at start-up and from the menu), the install and the restart.

#include "framework/application.h"
#include "updates/update_flow.h"

namespace vantorelle {

// Whether the hosting manifest has an updater section.
bool updater_configured(const framework::Application& app);

// The application's side of the update flow; one per process.
updates::UpdateHost& update_host(framework::Application& app);

enum class UpdateCheck { Startup, Manual };

// Starts a check as a task: a manual one reports every outcome in a dialog.
void start_update_check(framework::Application& app, UpdateCheck kind);
// The start-up check: 10 seconds from now, without dialogs.
void start_startup_update_check(framework::Application& app);
// Starts the install of the pending release as a task; its outcome reports itself.
void start_update_install(framework::Application& app);

}  // namespace vantorelle
