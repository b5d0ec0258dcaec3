#pragma once
// The pending-update slot: the release found by the last check that found one, until it is
// installed. One per process, behind a mutex held only to take, store or read.

#include "updates/feed.h"

#include <filesystem>
#include <optional>
#include <string>

namespace vantorelle {

struct PendingUpdate {
    updates::Release release;
    // Set once the release is installed and only the restart into it is left (it failed): the
    // executable to start.
    std::optional<std::filesystem::path> installed;
};

// Puts the release into the slot, replacing what was there; returns its version.
std::string store_pending_update(updates::Release release, std::optional<std::filesystem::path> installed = std::nullopt);
// Takes the release out, leaving the slot empty.
std::optional<PendingUpdate> take_pending_update();
// The version of the pending release, if any.
std::optional<std::string> pending_update_version();

}  // namespace vantorelle
