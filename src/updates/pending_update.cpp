/*
 * Keeps the pending update in one process-wide slot, with each function holding the mutex for its
 * whole access.
 */
#include "updates/pending_update.h"

#include <mutex>

namespace vantorelle {

namespace {
std::mutex g_lock;
std::optional<PendingUpdate> g_pending;
}  // namespace

std::string store_pending_update(updates::Release release, std::optional<std::filesystem::path> installed) {
    // Copied first, because the release is moved into the slot below.
    std::string version = release.version;
    std::lock_guard lock(g_lock);
    g_pending = PendingUpdate{std::move(release), std::move(installed)};
    return version;
}

std::optional<PendingUpdate> take_pending_update() {
    std::lock_guard lock(g_lock);
    // A moved-from optional still counts as filled, so the slot is emptied explicitly.
    return std::exchange(g_pending, std::nullopt);
}

std::optional<std::string> pending_update_version() {
    std::lock_guard lock(g_lock);
    if (!g_pending) return std::nullopt;
    return g_pending->release.version;
}

}  // namespace vantorelle
