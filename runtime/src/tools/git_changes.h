#pragma once
// The working-tree changes of a thread's folder, read with the git CLI (argument lists, no shell).
#include <string>
#include "base/json.h"

namespace vantorelle::runtime {
// {repositories, totalStats, base}; a folder outside any repository gives no repositories.
json git_changes(const std::string& cwd);
}  // namespace vantorelle::runtime
