#pragma once
// The pending-update slot: the version of an update that was found and can be installed.

#include <optional>
#include <string>

namespace vantorelle {

std::optional<std::string> pending_update_version();
void set_pending_update_version(std::optional<std::string> version);

}  // namespace vantorelle
