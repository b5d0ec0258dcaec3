#pragma once
// The one shared state of the host. Setup builds and registers it; from then on every command,
// handler and task reaches it through app_state(). Members are guarded as marked; accessors take
// the lock, copy what they need and release it.

#include "build_overrides.h"
#include "config.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

namespace vantorelle {

struct OAuthClientSettings {
    std::string client_id;
    std::string scope;
};

// Run notices raised while the main window was not focused.
struct Notifier {
    std::vector<std::string> pending_thread_ids;
    std::uint32_t unread = 0;
};

struct AppState {
    BuildOverrides overrides;
    OAuthClientSettings oauth;
    std::filesystem::path data_dir;
    std::string credential_service;

    mutable std::shared_mutex config_lock;
    Config config;

    mutable std::mutex notifier_lock;
    Notifier notifier;

    bool smoke_test = false;
};

// Registers the process's state; a second registration is an internal fault.
void register_app_state(std::unique_ptr<AppState> state);
// The registered state; reading it before registration is an internal fault.
AppState& app_state();
bool app_state_registered();

Config current_config(const AppState& state);

}  // namespace vantorelle
