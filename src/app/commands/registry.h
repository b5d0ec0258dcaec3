#pragma once
// The one command table of the host and the handlers registered in it.
//
// The table (every command's name and kind) is declared in manifest/commands.json and generated
// into the host; each file of app/commands/ registers the handlers of its subsystem here. A
// handler comes with the parse function of its arguments: the dispatcher reads them first and
// rejects the call with the parse error, so a handler only ever sees well-formed arguments.
//
//   registry.add("local_watch_stop", parse_watch_stop, local_watch_stop);

#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "core/local_error.h"
#include "framework/ipc.h"

namespace vantorelle::commands {

// inline and sync run on the main thread, async as a task on the asynchronous runtime.
enum class CommandKind { Inline, Sync, Async };

struct CommandSpec {
    std::string_view name;
    CommandKind kind;
    std::string_view subsystem;  // the folder of src/ whose handlers answer it
};

// Every host command, in the order of the manifest.
std::span<const CommandSpec> command_table();
// Whole, case-sensitive match; null for names that are not host commands.
const CommandSpec* find_command(std::string_view name);

// What a rejection carries: a message, or a command's error record.
inline json rejection(const std::string& message) { return json(message); }
inline json rejection(const LocalError& error) { return error.to_json(); }

using Invocation = framework::Invocation;
using Handler = std::function<void(Invocation&)>;
// Reads a call's arguments as its handler would be given them, without running the handler:
// the rejection the call would get, or nothing when they are accepted.
using Reader = std::function<std::optional<json>(const Invocation&)>;

template <class Args>
using Parse = Result<Args, std::string> (*)(const Invocation&);

class CommandRegistry {
public:
    // A command without arguments.
    void add(std::string_view name, void (*handle)(Invocation&));

    // A command whose arguments `parse` reads first. The parse error type is a message or a
    // LocalError.
    template <class Args, class E>
    void add(std::string_view name, Result<Args, E> (*parse)(const Invocation&), void (*handle)(Invocation&, Args)) {
        put(
            name,
            [parse, handle](Invocation& call) {
                auto args = parse(call);
                if (!args) return call.responder.reject(rejection(args.error()));
                handle(call, std::move(args).value());
            },
            [parse](const Invocation& call) -> std::optional<json> {
                auto args = parse(call);
                if (!args) return rejection(args.error());
                return std::nullopt;
            });
    }

    // Who registers the handlers that follow (a subsystem's name, as in the table).
    void registering(std::string_view subsystem) { m_subsystem = subsystem; }

    // The handler of a command; null when none is registered.
    const Handler* find(std::string_view name) const;
    // The reader of a command's arguments; null when it takes none or none is registered.
    const Reader* reader(std::string_view name) const;
    // Every registered command with the subsystem that registered it.
    std::map<std::string, std::string> registered() const;

private:
    void put(std::string_view name, Handler handler, Reader reader = {});
    struct Entry {
        Handler handler;
        Reader reader;
        std::string subsystem;
    };
    std::map<std::string, Entry, std::less<>> m_handlers;
    std::string m_subsystem;
};

// Each subsystem's handlers, one file each.
void register_app_commands(CommandRegistry& registry);
// notify_run, registered by the app's own commands.
void register_notification_commands(CommandRegistry& registry);
void register_auth_commands(CommandRegistry& registry);
void register_fetch_commands(CommandRegistry& registry);
void register_folder_commands(CommandRegistry& registry);
void register_workspace_commands(CommandRegistry& registry);
void register_agent_relay_commands(CommandRegistry& registry);
void register_mcp_commands(CommandRegistry& registry);
void register_update_commands(CommandRegistry& registry);

// The registry with every subsystem's handlers.
const CommandRegistry& host_commands();

}  // namespace vantorelle::commands
