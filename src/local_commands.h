#pragma once
// The commands of linked folders, workspace roots and workspace files.

#include "framework/ipc.h"

#include <cstddef>
#include <optional>
#include <string_view>

namespace vantorelle {

using CommandHandler = void (*)(framework::Invocation&);

// The handler of a local command, or null for names this module does not own.
CommandHandler local_command_handler(std::string_view name);

// The raw-body limit of the commands that take one (the upload).
std::optional<std::size_t> local_raw_body_limit(std::string_view command);

}  // namespace vantorelle
