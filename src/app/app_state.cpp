#include "app/app_state.h"

#include "base/result.h"
#include "workspace/watch.h"

#include <atomic>

namespace vantorelle {

namespace {
std::atomic<AppState*> g_state{nullptr};
}

void register_app_state(std::unique_ptr<AppState> state) {
    AppState* expected = nullptr;
    if (!g_state.compare_exchange_strong(expected, state.get())) fatal("AppState registered twice");
    state.release();  // lives until the process ends
}

AppState& app_state() {
    AppState* state = g_state.load(std::memory_order_acquire);
    if (!state) fatal("AppState read before setup registered it");
    return *state;
}

bool app_state_registered() { return g_state.load(std::memory_order_acquire) != nullptr; }

Config current_config(const AppState& state) {
    std::shared_lock lock(state.config_lock);
    return state.config;
}

std::shared_ptr<AuthService> current_auth_service(const AppState& state) {
    std::shared_lock lock(state.auth_lock);
    return state.auth;
}

void stop_local_activity(const LocalRuntimeState& local) {
    // 1. Runs: copy the ids, release, stop each (an id stopped meanwhile is skipped).
    std::vector<std::string> ids;
    {
        std::lock_guard lock(local.runs->lock);
        for (const auto& [id, run] : local.runs->runs) ids.push_back(id);
    }
    for (const auto& id : ids) stop_local_run(local.runs, id);

    // 2. Terminals: take them all, then kill and finish each outside the registry's lock.
    std::map<std::string, std::vector<std::shared_ptr<TerminalEntry>>> terminals;
    {
        std::lock_guard lock(local.terminals->lock);
        terminals.swap(local.terminals->by_root);
    }
    for (auto& [root, list] : terminals) {
        for (auto& terminal : list) {
            {
                std::lock_guard lock(terminal->lock);
                terminal->kill_shell();
            }
            terminal->finish_without_code();
        }
    }
    terminals.clear();

    // 3. Watchers: discarding one stops it.
    auto watchers = workspace::take_all_watchers(local.watchers);
    watchers.clear();
}

}  // namespace vantorelle
