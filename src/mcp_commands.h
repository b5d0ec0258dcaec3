#pragma once
// The commands of the MCP configuration files and of the OAuth return listener.

#include "local_commands.h"

#include <string_view>

namespace vantorelle {

// The handler of one of these commands, or null for names this module does not own.
CommandHandler mcp_command_handler(std::string_view name);

}  // namespace vantorelle
