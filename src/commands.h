#pragma once
// The command dispatcher: recognises the host's commands by name and starts each the way it
// needs (inline or sync on the main thread, async as a task).

#include "framework/ipc.h"

#include <optional>
#include <span>
#include <string_view>

namespace vantorelle {

enum class CommandKind { Inline, Sync, Async };

struct CommandInfo {
    std::string_view name;
    CommandKind kind;
};

// All host commands, in table order.
std::span<const CommandInfo> command_table();

// Looks a name up: length first (8 to 25 characters), then a whole, case-sensitive compare.
const CommandInfo* find_command(std::string_view name);

// The framework's dispatcher: false means "not handled" (the framework rejects the call as not found).
bool invoke_handler(framework::Invocation& call);

}  // namespace vantorelle
