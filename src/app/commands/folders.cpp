// The commands of linked folders and workspace roots.

#include "app/app_state.h"
#include "app/commands/registry.h"
#include "app/main_window.h"
#include "base/text.h"
#include "folders/workspace_root.h"
#include "framework/application.h"
#include "framework/args.h"
#include "framework/async_runtime.h"
#include "framework/dialogs.h"
#include "framework/main_thread.h"
#include "framework/opener.h"

#include <memory>

namespace vantorelle::commands {

namespace {

namespace fs = std::filesystem;
using framework::read_arg;

void local_folders_list(Invocation& call) {
    AppState& state = app_state();
    std::vector<LocalFolder> folders;
    {
        // The lock covers only the copy. Sorting works in place, so doing it on the shared list
        // would reorder that list, and building the JSON would hold up the other folder commands.
        std::lock_guard lock(state.local.folders->lock);
        folders = state.local.folders->folders;
    }
    sort_folders_by_recent_use(folders);
    ordered_json list = ordered_json::array();
    for (const auto& f : folders) {
        // One such path rejects the whole list instead of silently leaving a folder out.
        if (!is_valid_utf8(f.path.native())) return call.responder.reject("path contains invalid UTF-8 characters");
        list.push_back(folder_to_json(f));
    }
    call.responder.resolve(list);
}

// Links the chosen folder; the answer of the pick.
void finish_pick(framework::Responder& responder, const std::optional<fs::path>& chosen) {
    // Choosing nothing is not a failure: the page gets null. A closed dialog channel is told apart
    // earlier, in local_folder_pick, and is rejected there.
    if (!chosen) return responder.resolve(json(nullptr));
    // A folder whose path is not UTF-8 could be neither shown nor saved.
    if (!is_valid_utf8(chosen->native())) return responder.reject("That folder cannot be used");
    AppState& state = app_state();
    std::optional<LocalFolder> linked;
    {
        // The inner block releases the lock before the answer is sent. `linked` holds a copy of
        // the folder, so it can be read afterwards, and stays empty when remember_folder refuses
        // the path.
        std::lock_guard lock(state.local.folders->lock);
        linked = remember_folder(*state.local.folders, *chosen);
    }
    if (!linked) return responder.reject("That folder cannot be used");
    responder.resolve(folder_to_json(*linked));
}

// The pick passes through three places: this handler posts to the main loop, the dialog's callback
// runs there, and the linking goes to the asynchronous runtime. Each closure shares the responder,
// which keeps it alive until one of them answers.
void local_folder_pick(Invocation& call) {
    auto responder = std::make_shared<framework::Responder>(std::move(call.responder));
    // The dialog lives on the main loop; the command waits for its answer.
    bool posted = framework::MainThread::post([responder] {
        // The main window may be missing; the dialog then opens without a parent.
        framework::Window* main = framework::Application::instance().window(kMainWindowLabel);
        framework::choose_folder(main ? main->gtk_window() : nullptr, "Choose a folder for local runs",
                                 [responder](framework::FolderChoice choice) {
                                     if (choice.outcome == framework::FolderChoice::Outcome::Closed)
                                         return responder->reject("channel closed");
                                     // Linking takes the folder lock: off the main loop.
                                     framework::AsyncRuntime::instance().spawn(
                                         [responder, chosen = std::move(choice.path)] { finish_pick(*responder, chosen); });
                                 });
    });
    // When the post is refused the closure never runs, so without this rejection the page would
    // wait for ever.
    if (!posted) responder->reject("channel closed");
}

struct FolderPathArgs {
    std::string path;
};
// Shared by the forget and reveal commands, which take the same single argument.
Result<FolderPathArgs, std::string> parse_folder_path(const Invocation& call) {
    return FolderPathArgs{TRY(read_arg<std::string>(call, "path"))};
}

// An unknown path is not rejected here, unlike in local_folder_set_approval: the page gets
// forget_folder's own result as the answer. The lock is held across both the change and the
// answer.
void local_folder_forget(Invocation& call, FolderPathArgs args) {
    AppState& state = app_state();
    std::lock_guard lock(state.local.folders->lock);
    call.responder.resolve(json(forget_folder(*state.local.folders, args.path)));
}

void local_folder_reveal(Invocation& call, FolderPathArgs args) {
    // Checked before anything is opened, so that the page can have only linked folders revealed.
    if (!app_state().local.folders->contains(args.path)) return call.responder.reject("Unknown folder");
    auto shown = framework::Opener().reveal(args.path);
    if (!shown) return call.responder.reject(shown.error());
    call.responder.resolve(json(nullptr));
}

struct SetApprovalArgs {
    std::string path;
    // Only a starting value: parse_set_approval replaces it or fails before the struct is
    // returned.
    ApprovalMode mode = ApprovalMode::Manual;
};
Result<SetApprovalArgs, std::string> parse_set_approval(const Invocation& call) {
    SetApprovalArgs args;
    args.path = TRY(read_arg<std::string>(call, "path"));
    // Read as text first and parsed after, so that a wrong word gets a message listing the
    // choices: "always" is refused with "unknown variant `always`, expected `auto` or `manual`".
    const std::string mode = TRY(read_arg<std::string>(call, "mode"));
    auto parsed = parse_approval_mode(mode);
    if (!parsed)
        return Err{framework::invalid_args_message("mode", call.command,
                                                   "unknown variant `" + mode + "`, expected `auto` or `manual`")};
    args.mode = *parsed;
    return args;
}

void local_folder_set_approval(Invocation& call, SetApprovalArgs args) {
    AppState& state = app_state();
    std::lock_guard lock(state.local.folders->lock);
    // Gives back the folder as changed, which becomes the answer, or nothing when the path is not
    // linked. The caller must hold the folder lock, as here.
    auto folder = set_folder_approval(*state.local.folders, args.path, args.mode);
    if (!folder) return call.responder.reject("Unknown folder");
    call.responder.resolve(folder_to_json(*folder));
}

struct WorkspaceOpenArgs {
    std::string root;
};
Result<WorkspaceOpenArgs, std::string> parse_workspace_open(const Invocation& call) {
    return WorkspaceOpenArgs{TRY(read_arg<std::string>(call, "root"))};
}

// The answer carries the resolved root, which may be spelled differently from the one the page
// sent, so the page should go on with the returned one. The name is its last component: a root of
// /w/app gives "app".
void local_workspace_open(Invocation& call, WorkspaceOpenArgs args) {
    auto resolved = resolve_workspace_root(app_state().local.folders, args.root);
    // The error is a record turned into JSON, not plain text as in the other folder commands.
    if (!resolved) return call.responder.reject(resolved.error().to_json());
    ordered_json result;
    result["root"] = path_to_slash_string(resolved.value());
    result["name"] = lossy_path_text(resolved.value().filename());
    call.responder.resolve(result);
}

}  // namespace

// The first two take no arguments and so have no parser.
void register_folder_commands(CommandRegistry& registry) {
    registry.add("local_folders_list", local_folders_list);
    registry.add("local_folder_pick", local_folder_pick);
    registry.add("local_folder_forget", parse_folder_path, local_folder_forget);
    registry.add("local_folder_reveal", parse_folder_path, local_folder_reveal);
    registry.add("local_folder_set_approval", parse_set_approval, local_folder_set_approval);
    registry.add("local_workspace_open", parse_workspace_open, local_workspace_open);
}

}  // namespace vantorelle::commands
