#include "updates/pending_update.h"

#include <mutex>

namespace vantorelle {

namespace {
std::mutex g_lock;
std::optional<std::string> g_pending;
}  // namespace

std::optional<std::string> pending_update_version() {
    std::lock_guard lock(g_lock);
    return g_pending;
}

void set_pending_update_version(std::optional<std::string> version) {
    std::lock_guard lock(g_lock);
    g_pending = std::move(version);
}

}  // namespace vantorelle
