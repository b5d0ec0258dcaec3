#pragma once
// settings.json in the data folder: the chosen environment.

#include "core/config.h"
#include "base/result.h"

#include <filesystem>
#include <mutex>
#include <string>

namespace vantorelle {

struct SettingsSlot {
    std::filesystem::path path;  // settings.json
    Environment environment = Environment::Production;
};

// The environment the file names; production when it is missing, unreadable or unusable.
Environment read_settings_environment(const std::filesystem::path& path);

// The file's exact bytes: the indented object with the one key, then a line feed.
std::string settings_bytes(Environment environment);

// Creates the folder when missing and replaces the file through "settings.json.tmp".
Result<void, std::string> write_settings(const std::filesystem::path& path, Environment environment);

}  // namespace vantorelle
