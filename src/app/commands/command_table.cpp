/*
 * Pairs the name of each listed command with the kind that tells how it is run, and looks entries
 * up by name. The table is a compile-time constant with static storage, so the span and the
 * pointers handed out stay valid for the life of the process and need no lock.
 */
#include "app/commands/registry.h"

#include <algorithm>
#include <array>

namespace vantorelle::commands {

namespace {

// The size is written by hand: a 43rd row does not compile until 42 is raised. A row's kind has to
// suit its handler: local_runtime_open is Async and runs on the asynchronous runtime, while
// local_runtime_send is Sync and starts on the main thread.
constexpr std::array<CommandSpec, 42> kCommands{{
    {"smoke_ok", CommandKind::Inline},
    {"notify_run", CommandKind::Sync},
    {"open_external", CommandKind::Inline},
    {"update_pending", CommandKind::Inline},
    {"update_apply", CommandKind::Async},
    {"set_environment", CommandKind::Inline},
    {"auth_state", CommandKind::Inline},
    {"auth_sign_in", CommandKind::Async},
    {"auth_sign_out", CommandKind::Async},
    {"api_fetch", CommandKind::Async},
    {"api_abort", CommandKind::Sync},
    {"sentry_envelope", CommandKind::Async},
    {"local_folders_list", CommandKind::Sync},
    {"local_folder_pick", CommandKind::Async},
    {"local_folder_forget", CommandKind::Sync},
    {"local_folder_reveal", CommandKind::Sync},
    {"local_folder_set_approval", CommandKind::Inline},
    {"local_runtime_open", CommandKind::Async},
    {"local_runtime_send", CommandKind::Sync},
    {"local_runtime_close", CommandKind::Sync},
    {"local_workspace_open", CommandKind::Inline},
    {"local_fs_tree", CommandKind::Async},
    {"local_fs_read", CommandKind::Async},
    {"local_fs_write", CommandKind::Async},
    {"local_fs_mkdir", CommandKind::Async},
    {"local_fs_rename", CommandKind::Async},
    {"local_fs_remove", CommandKind::Async},
    {"local_fs_upload", CommandKind::Async},
    {"local_fs_download", CommandKind::Async},
    {"local_watch_start", CommandKind::Async},
    {"local_watch_stop", CommandKind::Sync},
    {"local_terminal_list", CommandKind::Sync},
    {"local_terminal_open", CommandKind::Async},
    {"local_terminal_input", CommandKind::Sync},
    {"local_terminal_resize", CommandKind::Sync},
    {"local_terminal_ack", CommandKind::Sync},
    {"local_terminal_detach", CommandKind::Sync},
    {"local_terminal_close", CommandKind::Sync},
    {"local_mcp_config_open", CommandKind::Inline},
    {"local_mcp_config_read", CommandKind::Sync},
    {"local_mcp_config_write", CommandKind::Inline},
    {"oauth_return_listen", CommandKind::Async},
}};

}  // namespace

std::span<const CommandSpec> command_table() { return kCommands; }

const CommandSpec* find_command(std::string_view name) {
    // Iterates by reference because the address of the match is returned; a copy would leave the
    // caller with a dangling pointer. Names must match exactly, including case.
    for (const auto& command : kCommands)
        if (command.name == name) return &command;
    // Null means the name is not in the table, so callers must test the result before reading the
    // kind.
    return nullptr;
}

}  // namespace vantorelle::commands
