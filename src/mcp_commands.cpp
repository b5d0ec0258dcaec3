/*
 * Answers the app's commands for reading, writing and opening the MCP configuration and for
 * starting an OAuth return listener. A caller looks up a handler by name with mcp_command_handler
 * and runs it with an Invocation. Each handler reads the arguments it needs, does the work and
 * then resolves or rejects the call once, returning straight after a rejection.
 */
#include "mcp_commands.h"

#include "app_state.h"
#include "framework/args.h"
#include "framework/opener.h"
#include "local_runtime/mcp_config.h"
#include "oauth_return.h"
#include "base/text.h"

namespace vantorelle {

namespace {

using framework::Invocation;
using framework::read_arg;

void local_mcp_config_read(Invocation& call) {
    auto folder = read_arg<std::optional<std::string>>(call, "folder");
    // This tests whether the argument could be read, not whether a folder was given: an optional
    // without a value is passed on as it is.
    if (!folder) return call.responder.reject(folder.error());
    auto file = load_mcp_config(app_state().local.folders, folder.value());
    // A failed load rejects with JSON built from the error, while a bad argument above rejects
    // with the reader's error as it stands.
    if (!file) return call.responder.reject(json(file.error().to_json()));
    call.responder.resolve(file->to_json());
}

void local_mcp_config_write(Invocation& call) {
    auto folder = read_arg<std::optional<std::string>>(call, "folder");
    if (!folder) return call.responder.reject(folder.error());
    auto text = read_arg<std::string>(call, "text");
    if (!text) return call.responder.reject(text.error());
    auto revision = read_arg<std::string>(call, "revision");
    if (!revision) return call.responder.reject(revision.error());
    auto file = write_mcp_config(app_state().local.folders, folder.value(), text.value(), revision.value());
    if (!file) return call.responder.reject(json(file.error().to_json()));
    call.responder.resolve(file->to_json());
}

void local_mcp_config_open(Invocation& call) {
    auto folder = read_arg<std::optional<std::string>>(call, "folder");
    if (!folder) return call.responder.reject(folder.error());
    auto path = prepare_mcp_config_for_open(app_state().local.folders, folder.value());
    if (!path) return call.responder.reject(path.error());
    auto opened = framework::Opener().open_path(path.value());
    if (!opened) return call.responder.reject(opened.error());
    // The opener gets the path itself; the reply carries a text form that may differ from it,
    // since a JSON string has to be valid Unicode.
    call.responder.resolve(json(lossy_path_text(path.value())));
}

void oauth_return_listen_command(Invocation& call) {
    auto url = oauth_return_listen();
    if (!url) return call.responder.reject(url.error());
    call.responder.resolve(json(url.value()));
}

}  // namespace

CommandHandler mcp_command_handler(std::string_view name) {
    struct Entry {
        std::string_view name;
        CommandHandler handler;
    };
    static constexpr Entry kHandlers[] = {
        {"local_mcp_config_open", local_mcp_config_open},
        {"local_mcp_config_read", local_mcp_config_read},
        {"local_mcp_config_write", local_mcp_config_write},
        {"oauth_return_listen", oauth_return_listen_command},
    };
    for (const auto& e : kHandlers)
        if (e.name == name) return e.handler;
    return nullptr;
}

}  // namespace vantorelle
