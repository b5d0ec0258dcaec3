#pragma once
// The agent's tools, all confined to the thread's folder: read_file, write_file, edit_file, ls,
// grep, glob, run_command and write_todos.

#include <atomic>
#include <functional>
#include <optional>
#include <string_view>
#include <string>

#include "tools/confined_dir.h"
#include "base/json.h"

namespace vantorelle::runtime {

struct ToolOutcome {
    bool ok = true;
    std::string output;  // the text the model sees
    json todos;          // write_todos: the new list
};

class BackgroundTasks;
class Store;

// Where a command asked to run in the background goes: the run's thread and its task registry.
struct BackgroundPlace {
    BackgroundTasks* tasks = nullptr;
    Store* store = nullptr;
    std::string thread_id;
    std::string run_id;
};

struct ToolContext {
    const ConfinedDir* dir = nullptr;
    const std::atomic<bool>* cancelled = nullptr;
    std::function<void(const std::string&)> on_output;  // streamed command output
    int64_t command_timeout_ms = 120000;
    BackgroundPlace background;  // no tasks: background commands are refused
};

enum class Tool { ReadFile, WriteFile, EditFile, List, Grep, Glob, RunCommand, WriteTodos };
std::optional<Tool> parse_tool(std::string_view name);

// Definitions in the chat-completions "tools" form.
json tool_definitions();
bool tool_writes_or_runs(const std::string& name);
bool is_known_tool(const std::string& name);
ToolOutcome run_tool(const std::string& name, const json& args, const ToolContext& ctx);

}  // namespace vantorelle::runtime
