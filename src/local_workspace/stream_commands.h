#pragma once
// The page's commands for watchers and terminals: argument reading and answers around watch.h
// and terminal.h.

#include <string_view>

#include "local_commands.h"

namespace vantorelle {

// The handler of a watch or terminal command, or null for names this module does not own.
CommandHandler workspace_stream_command_handler(std::string_view name);

}  // namespace vantorelle
