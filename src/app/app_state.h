#pragma once
// The one shared state of the host. Setup builds and registers it; from then on every command,
// handler and task reaches it through app_state(). Each mutable member has its own lock; the
// accessors take it, copy what they need and release it. No two of these locks are held at once,
// except the terminal registry and then one terminal.

#include "agent_relay/run_registry.h"
#include "core/build_overrides.h"
#include "core/config.h"
#include "core/oauth_client.h"
#include "core/settings.h"
#include "fetch/api_fetch.h"
#include "folders/folders.h"
#include "mcp/oauth_return.h"
#include "net/http_client.h"
#include "workspace/registries.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

namespace vantorelle {

class AuthService;

// Run notices raised while the main window was not focused.
struct Notifier {
    std::vector<std::string> pending_thread_ids;  // each id once, in arrival order
    std::uint32_t unread = 0;
};

struct LocalRuntimeState {
    RunRegistry runs;
    LocalFolderSet folders;
    std::filesystem::path agent_db;
    std::filesystem::path library_dir;
    TerminalRegistry terminals;
    WatcherRegistry watchers;
};

// Members in declaration order, which is also the order of their release.
struct AppState {
    BuildOverrides overrides;
    OAuthClientSettings oauth;
    std::filesystem::path data_dir;
    std::string credential_service;

    mutable std::mutex settings_lock;
    SettingsSlot settings;

    mutable std::shared_mutex config_lock;
    Config config;

    mutable std::shared_mutex auth_lock;
    std::shared_ptr<AuthService> auth;

    HttpClient api_client;
    HttpClient auth_client;
    PendingFetches pending_fetches;

    mutable std::mutex notifier_lock;
    Notifier notifier;

    LocalRuntimeState local;
    bool smoke_test = false;

    // The integrations' OAuth return listener: one at a time.
    std::shared_ptr<OAuthReturnListener> oauth_returns;
};

// Registers the process's state; a second registration is an internal fault.
void register_app_state(std::unique_ptr<AppState> state);
// The registered state; reading it before registration is an internal fault.
AppState& app_state();
bool app_state_registered();

Config current_config(const AppState& state);
std::shared_ptr<AuthService> current_auth_service(const AppState& state);

// Stops every local run, then ends every terminal (views get an exit message without a code),
// then drops every watcher. Returns without waiting for runtimes to exit.
void stop_local_activity(const LocalRuntimeState& local);

}  // namespace vantorelle
