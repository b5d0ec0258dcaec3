#pragma once
// Where the host keeps its files on this platform: the XDG base folders plus the user's home and
// the folder of the running executable. Nothing here creates a folder except ensure_private_dir.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vantorelle::platform {

using PathResult = Result<std::filesystem::path, std::string>;

// $HOME when it is an absolute path, otherwise the passwd entry of the current user.
PathResult home_dir();

// <base>/<identifier>, where base is the XDG variable when it holds an absolute path, otherwise
// the usual default below the home folder (~/.local/share, ~/.config, ~/.local/state).
PathResult data_dir(std::string_view identifier);
PathResult config_dir(std::string_view identifier);
PathResult state_dir(std::string_view identifier);

// The folder holding the running executable, from /proc/self/exe.
PathResult executable_dir();

// Creates `path` with any missing parents. Folders it creates get mode 0700; existing ones are
// left as they are. Fails when a component exists and is not a folder.
Result<void, std::string> ensure_private_dir(const std::filesystem::path& path);

}  // namespace vantorelle::platform
