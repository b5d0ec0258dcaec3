#pragma once
// Ends this process by starting another executable in its place (the same process id), with
// this process's own arguments: an update's restart.

#include <filesystem>
#include <string>

namespace vantorelle::framework {

// Returns only when the executable could not be started, with the reason.
std::string exec_in_place(const std::filesystem::path& executable);

}  // namespace vantorelle::framework
