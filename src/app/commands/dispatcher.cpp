/*
 * Keeps the handlers by command name and starts them for incoming calls. The host's registry is
 * built once, on first use, with each subsystem adding its handlers in turn, and is only read
 * after that. A call's name is looked up in the command table first and in the registry second,
 * and the handler then runs in place or as a task. False leaves the call to the framework; after
 * true, the answer is up to the handler or was already given here.
 */
#include "app/commands/dispatcher.h"

#include <memory>

#include <fmt/format.h>

#include "app/commands/registry.h"
#include "framework/async_runtime.h"
#include "workspace/files.h"

namespace vantorelle {

namespace commands {

void CommandRegistry::add(std::string_view name, void (*handle)(Invocation&)) { put(name, handle); }

// The entry records m_subsystem as it stands, so registering() has to name the subsystem before
// its commands are added.
void CommandRegistry::put(std::string_view name, Handler handler, Reader reader) {
    // Registering a command the table does not know, or one twice, is a fault of this build.
    if (!find_command(name)) fatal("a handler was registered for a command the table does not know");
    // emplace leaves an existing entry alone and reports false, which is how a second registration
    // is noticed.
    if (!m_handlers.emplace(std::string(name), Entry{std::move(handler), std::move(reader), m_subsystem}).second)
        fatal("a command was registered twice");
}

// The pointer leads into the registry's own entry and is good only as long as that registry lives.
const Handler* CommandRegistry::find(std::string_view name) const {
    auto it = m_handlers.find(name);
    return it == m_handlers.end() ? nullptr : &it->second.handler;
}

// Null means either no such command or a command without a reader; the caller cannot tell which.
const Reader* CommandRegistry::reader(std::string_view name) const {
    auto it = m_handlers.find(name);
    return it == m_handlers.end() || !it->second.reader ? nullptr : &it->second.reader;
}

std::map<std::string, std::string> CommandRegistry::registered() const {
    std::map<std::string, std::string> out;
    for (const auto& [name, entry] : m_handlers) out.emplace(name, entry.subsystem);
    return out;
}

// A function-local static is initialised once even if several threads arrive together, and the
// registry is const from then on.
const CommandRegistry& host_commands() {
    static const CommandRegistry registry = [] {
        CommandRegistry r;
        const std::pair<std::string_view, void (*)(CommandRegistry&)> subsystems[] = {
            {"app", register_app_commands},         {"auth", register_auth_commands},
            {"fetch", register_fetch_commands},     {"folders", register_folder_commands},
            {"workspace", register_workspace_commands}, {"agent_relay", register_agent_relay_commands},
            {"mcp", register_mcp_commands},         {"updates", register_update_commands},
        };
        for (const auto& [name, register_commands] : subsystems) {
            r.registering(name);
            register_commands(r);
        }
        return r;
    }();
    return registry;
}

}  // namespace commands

bool invoke_handler(framework::Invocation& call) {
    const commands::CommandSpec* command = commands::find_command(call.command);
    if (!command) return false;
    const commands::Handler* handler = commands::host_commands().find(command->name);
    if (!handler) {
        // Recognised, but its owner is not part of this build yet: answer so that no call hangs.
        call.responder.reject(fmt::format("command `{}` is not available in this build yet", command->name));
        return true;
    }
    // Inline and Sync both run below, on the caller's thread, before this function returns.
    if (command->kind == commands::CommandKind::Async) {
        // The task answers when it ends; the dispatcher returns at once.
        auto task = std::make_shared<framework::Invocation>(std::move(call));
        // `call` is moved from by now, so the caller cannot answer through it. The task shares
        // ownership of the invocation, and `handler` stays valid because it points into the static
        // registry.
        framework::AsyncRuntime::instance().spawn([handler, task] { (*handler)(*task); });
        return true;
    }
    (*handler)(call);
    return true;
}

// The name is matched literally, not through the table, so renaming the command means changing it
// here too.
std::optional<std::size_t> raw_body_limit(std::string_view command) {
    if (command == "local_fs_upload") return static_cast<std::size_t>(workspace::kTransferLimit);
    return std::nullopt;
}

}  // namespace vantorelle
