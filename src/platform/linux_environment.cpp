/*
 * Records each variable the host sets as its full "NAME=value" text, and builds a child's
 * environment by copying environ without the entries equal to a recorded one. Since whole entries
 * are compared and not names, a value changed later is passed on again.
 */
#include "platform/environment.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>

extern char** environ;

namespace vantorelle::platform {

namespace {

std::mutex g_own_lock;
// "NAME=value" of each variable this process set for itself.
std::vector<std::string>& own_entries() {
    static std::vector<std::string> entries;
    return entries;
}

}  // namespace

bool set_own_variable(const std::string& name, const std::string& value) {
    if (name.empty() || name.find('=') != std::string::npos) return false;
    // A variable set to an empty value counts as set too, and is left alone.
    if (std::getenv(name.c_str()) != nullptr) return false;
    if (::setenv(name.c_str(), value.c_str(), /*overwrite=*/0) != 0) return false;
    std::lock_guard lock(g_own_lock);
    // Recorded only after setenv has succeeded, so the list holds nothing the host did not set.
    own_entries().push_back(name + "=" + value);
    return true;
}

std::vector<std::string> child_environment() {
    std::vector<std::string> own;
    {
        std::lock_guard lock(g_own_lock);
        own = own_entries();
    }
    std::vector<std::string> result;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        if (std::find(own.begin(), own.end(), text) != own.end()) continue;
        result.emplace_back(text);
    }
    return result;
}

}  // namespace vantorelle::platform
