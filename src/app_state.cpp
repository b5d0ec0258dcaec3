/*
 * Keeps the process-wide state behind one atomic pointer that is set once and never cleared, so
 * references to it stay valid.
 */
#include "app_state.h"

#include "util/result.h"

#include <atomic>

namespace vantorelle {

namespace {
std::atomic<AppState*> g_state{nullptr};
}

void register_app_state(std::unique_ptr<AppState> state) {
    AppState* expected = nullptr;
    // Ownership is given up only after the exchange wins; its ordering makes the finished state
    // visible to the acquiring loads below.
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

}  // namespace vantorelle
