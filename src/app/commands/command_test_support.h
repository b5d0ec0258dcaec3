#pragma once
// For tests of commands: the process's AppState (registered once, with folders of its own under
// a temporary folder and empty registries) and a call through the host's dispatcher that waits
// for the answer.

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include "app/app_state.h"
#include "base/patience.h"
#include "base/temp_folder.h"
#include "app/commands/dispatcher.h"
#include "base/path.h"
#include "framework/args.h"
#include "framework/ipc.h"

namespace vantorelle::commands::test_support {

// The registered AppState and the folder it keeps its files in. The state lives as long as the
// process (threads may still reach it as the process ends); its folder is removed at exit.
inline AppState& command_test_state() {
    static const vantorelle::test_support::TempFolder folder("vantorelle-commands");
    static AppState* const state = [] {
        auto owned = std::make_unique<AppState>();
        owned->data_dir = folder.path();
        owned->local.runs = std::make_shared<RunRegistryState>();
        owned->local.folders = std::make_shared<LocalFolderSetState>();
        owned->local.terminals = std::make_shared<TerminalRegistryState>();
        owned->local.watchers = std::make_shared<WatcherRegistryState>();
        owned->pending_fetches = std::make_shared<PendingFetchesState>();
        AppState* raw = owned.get();
        register_app_state(std::move(owned));
        return raw;
    }();
    return *state;
}

// Links a folder for the commands (in memory: no file is written).
inline std::filesystem::path link_test_folder(const std::string& name) {
    AppState& state = command_test_state();
    const std::filesystem::path folder = state.data_dir / name;
    std::filesystem::create_directories(folder);
    std::lock_guard lock(state.local.folders->lock);
    state.local.folders->folders.push_back({folder, name, ApprovalMode::Manual, 0});
    return folder;
}

// Calls a command as the bridge does: `read` gives the call its arguments (or the bridge's
// refusal, answered there, so the call never reaches the dispatcher); then waits for the answer
// within the guard.
template <class ReadArgs>
framework::Answer call_with(const std::string& command, ReadArgs read) {
    command_test_state();
    auto answered = std::make_shared<std::promise<framework::Answer>>();
    auto future = answered->get_future();
    framework::Invocation call;
    call.command = command;
    call.window_label = "main";
    call.responder = framework::make_responder([answered](framework::Answer answer) { answered->set_value(std::move(answer)); });
    auto args = read();
    if (!args) {
        call.responder.reject(args.error());
    } else {
        call.args = std::move(args).value();
        if (!invoke_handler(call)) return {framework::Answer::Kind::Reject, "not handled"};
    }
    if (future.wait_for(vantorelle::test_support::kPatience) != std::future_status::ready)
        return {framework::Answer::Kind::Reject, "no answer"};
    return future.get();
}

// Calls `command` with `args` as the page would and waits for the answer.
inline framework::Answer call_command(const std::string& command, json args) {
    return call_with(command, [&]() -> Result<json, std::string> { return std::move(args); });
}

// Calls `command` with the JSON argument text `args` as the bridge receives it: the text is read
// the bridge's way.
inline framework::Answer call_command_text(const std::string& command, std::string_view args) {
    return call_with(command, [&] { return framework::read_call_args(args, command); });
}

}  // namespace vantorelle::commands::test_support
