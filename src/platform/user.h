#pragma once
// The user the host runs as, from the system's user database.

#include <optional>
#include <string>

#include "base/result.h"

namespace vantorelle::platform {

struct UserEntry {
    std::string name;
    std::string home;   // as stored; may be empty or relative in a broken entry
    std::string shell;  // as stored
};

// The entry of the current user (getpwuid_r of the real user id). An error text when the lookup
// failed or the user has no entry.
Result<UserEntry, std::string> current_user();

}  // namespace vantorelle::platform
