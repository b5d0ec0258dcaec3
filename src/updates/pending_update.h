#pragma once
// The pending-update slot: the release found by the last check that found one, until it is
// installed. One per process, behind a mutex held only to take, store or read.

#include "updates/feed.h"

#include <optional>
#include <string>

namespace vantorelle {

// Puts the release into the slot, replacing what was there; returns its version.
std::string store_pending_update(updates::Release release);
// Takes the release out, leaving the slot empty.
std::optional<updates::Release> take_pending_update();
// The version of the pending release, if any.
std::optional<std::string> pending_update_version();

}  // namespace vantorelle
