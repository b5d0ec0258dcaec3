// The commands of the MCP configuration files and of the OAuth return listener.

#include "app/app_state.h"
#include "app/commands/registry.h"
#include "base/text.h"
#include "framework/args.h"
#include "framework/opener.h"
#include "mcp/mcp_config.h"
#include "mcp/oauth_return.h"

namespace vantorelle::commands {

namespace {

using framework::read_arg;

// The folder is optional and is handed on as read; what its absence means is left to the functions
// that load, write or prepare the file.
struct McpFolderArgs {
    std::optional<std::string> folder;
};
Result<McpFolderArgs, std::string> parse_mcp_folder(const Invocation& call) {
    return McpFolderArgs{TRY(read_arg<std::optional<std::string>>(call, "folder"))};
}

// Failures are rejected as JSON records, whose "kind" lets the page tell them apart.
void local_mcp_config_read(Invocation& call, McpFolderArgs args) {
    auto file = load_mcp_config(app_state().local.folders, args.folder);
    if (!file) return call.responder.reject(file.error().to_json());
    call.responder.resolve(file->to_json());
}

// `revision` names the state of the file that the page's text was based on. If the file has moved
// on since, the write is refused as a conflict.
struct McpWriteArgs {
    std::optional<std::string> folder;
    std::string text;
    std::string revision;
};
Result<McpWriteArgs, std::string> parse_mcp_write(const Invocation& call) {
    McpWriteArgs args;
    args.folder = TRY(read_arg<std::optional<std::string>>(call, "folder"));
    args.text = TRY(read_arg<std::string>(call, "text"));
    args.revision = TRY(read_arg<std::string>(call, "revision"));
    return args;
}

void local_mcp_config_write(Invocation& call, McpWriteArgs args) {
    auto file = write_mcp_config(app_state().local.folders, args.folder, args.text, args.revision);
    if (!file) return call.responder.reject(file.error().to_json());
    // The answer includes the file's new revision, which the page needs for its next write.
    // Sending the same write twice shows why: the first resolves, the second is rejected with kind
    // "conflict" and the current file.
    call.responder.resolve(file->to_json());
}

// Prepares the file first and opens the path that gives. Both failures are rejected as plain text,
// not as the records that reading and writing use.
void local_mcp_config_open(Invocation& call, McpFolderArgs args) {
    auto path = prepare_mcp_config_for_open(app_state().local.folders, args.folder);
    if (!path) return call.responder.reject(path.error());
    auto opened = framework::Opener().open_path(path.value());
    if (!opened) return call.responder.reject(opened.error());
    call.responder.resolve(json(lossy_path_text(path.value())));
}

// The answer is only the URL to return to. It settles the call, so nothing of a later return can
// come back through it.
void oauth_return_listen(Invocation& call) {
    auto url = app_state().oauth_returns->listen();
    if (!url) return call.responder.reject(url.error());
    call.responder.resolve(json(url.value()));
}

}  // namespace

// Opening and reading share a parser, as both take only the folder; the listener takes no
// arguments.
void register_mcp_commands(CommandRegistry& registry) {
    registry.add("local_mcp_config_open", parse_mcp_folder, local_mcp_config_open);
    registry.add("local_mcp_config_read", parse_mcp_folder, local_mcp_config_read);
    registry.add("local_mcp_config_write", parse_mcp_write, local_mcp_config_write);
    registry.add("oauth_return_listen", oauth_return_listen);
}

}  // namespace vantorelle::commands
