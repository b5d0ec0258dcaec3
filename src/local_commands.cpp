/*
 * Turns page commands on linked folders and workspace files into answers on the call's responder.
 * A command name is looked up in one table, and the handler found there reads its arguments and
 * rejects on the first failure. The folder handlers share the folder set in AppState and touch it
 * only under its lock. The file handlers resolve their workspace root first, then move the
 * responder into a task on the blocking pool. Picking a folder crosses threads twice: to the main
 * loop for the dialog, then to the asynchronous runtime for the linking.
 */
#include "local_commands.h"

#include "app_state.h"
#include "framework/application.h"
#include "framework/args.h"
#include "framework/async_runtime.h"
#include "framework/main_thread.h"
#include "framework/opener.h"
#include "local_runtime/workspace_root.h"
#include "local_workspace/files.h"
#include "main_window.h"
#include "base/text.h"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <memory>

namespace vantorelle {

namespace {

namespace fs = std::filesystem;
using framework::Invocation;
using framework::read_arg;

// ---------------------------------------------------------------------------------------------
// Linked folders

void local_folders_list(Invocation& call) {
    // The folders are copied under the lock and sorted as a copy, so the stored order stays as it
    // was and no JSON is built while others wait for the lock.
    AppState& state = app_state();
    std::vector<LocalFolder> folders;
    {
        std::lock_guard lock(state.local.folders->lock);
        folders = state.local.folders->folders;
    }
    sort_folders_by_recent_use(folders);
    ordered_json list = ordered_json::array();
    for (const auto& f : folders) {
        // One path that is not UTF-8 rejects the whole answer; the list is never returned with a
        // folder silently left out.
        if (!is_valid_utf8(f.path.native())) return call.responder.reject("path contains invalid UTF-8 characters");
        list.push_back(folder_to_json(f));
    }
    call.responder.resolve(list);
}

// Links the chosen folder; the answer of the pick.
void finish_pick(framework::Responder& responder, const std::optional<fs::path>& chosen) {
    // No choice is an ordinary outcome, not an error: the page gets null and the folder set is
    // left alone.
    if (!chosen) return responder.resolve(json(nullptr));
    // A folder whose path is not UTF-8 could be neither shown nor saved.
    if (!is_valid_utf8(chosen->native())) return responder.reject("That folder cannot be used");
    AppState& state = app_state();
    std::optional<LocalFolder> linked;
    {
        // The lock covers only the linking. The result is held in a local, so the answer is sent
        // after the lock is released.
        std::lock_guard lock(state.local.folders->lock);
        linked = remember_folder(*state.local.folders, *chosen);
    }
    if (!linked) return responder.reject("That folder cannot be used");
    responder.resolve(folder_to_json(*linked));
}

void local_folder_pick(Invocation& call) {
    // The responder is shared because it passes through the main-loop closure, the dialog's signal
    // handler and the final task. From here on call.responder is moved from and must not be used.
    auto responder = std::make_shared<framework::Responder>(std::move(call.responder));
    // The dialog lives on the main loop; the command waits for its answer.
    bool posted = framework::MainThread::post([responder] {
        auto& app = framework::Application::instance();
        // The main window may be missing; the dialog is then shown without a parent.
        framework::Window* main = app.window(kMainWindowLabel);
        GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
            "Choose a folder for local runs", main ? main->gtk_window() : nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
            "_Choose", "_Cancel");
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
        // A GTK signal carries a single raw pointer, so the shared pointer is put on the heap to
        // keep the responder alive until the dialog answers. The response handler deletes it.
        auto* held = new std::shared_ptr<framework::Responder>(responder);
        // The plus sign turns the captureless lambda into a plain function pointer, which
        // G_CALLBACK needs; what the handler uses must therefore come through data.
        g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
            auto* r = static_cast<std::shared_ptr<framework::Responder>*>(data);
            std::optional<fs::path> chosen;
            if (response == GTK_RESPONSE_ACCEPT) {
                // The file name is allocated by GTK and has to be freed here. When none is
                // returned, chosen stays empty and the pick ends like a cancelled one.
                if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
                    chosen = fs::path(name);
                    g_free(name);
                }
            }
            // The copy is taken before the heap holder is deleted, otherwise the last reference
            // could go and the task below would have no responder. The unref then drops the
            // reference obtained when the dialog was created.
            auto responder = *r;
            delete r;
            g_object_unref(d);
            // Linking takes the folder lock: off the main loop.
            framework::AsyncRuntime::instance().spawn([responder, chosen] { finish_pick(*responder, chosen); });
        }), held);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    });
    // A dialog that could not be posted will never answer, so the call is rejected here, through
    // the shared responder that now owns the answer.
    if (!posted) responder->reject("channel closed");
}

void local_folder_forget(Invocation& call) {
    auto path = read_arg<std::string>(call, "path");
    if (!path) return call.responder.reject(path.error());
    AppState& state = app_state();
    // The lock is held until the handler returns, so the answer is given before another command
    // can change the set. The result of forget_folder is passed to the page as it is.
    std::lock_guard lock(state.local.folders->lock);
    call.responder.resolve(json(forget_folder(*state.local.folders, *path)));
}

// Asks the desktop's file manager to show the item selected, else opens its folder.
Result<void, std::string> reveal_in_file_manager(const fs::path& path) {
    GError* error = nullptr;
    // GLib builds a URI only from an absolute path, hence fs::absolute. Special characters are
    // escaped: a space in a folder name becomes %20.
    gchar* uri = g_filename_to_uri(fs::absolute(path).c_str(), nullptr, &error);
    if (!uri) {
        std::string message = error ? error->message : "cannot form a file address";
        if (error) g_error_free(error);
        return Err{message};
    }
    // The bus error is not collected: without a session bus shown stays false and the folder is
    // opened instead.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    bool shown = false;
    if (bus) {
        // The ^as format reads the array up to its null entry, so the terminator is required. The
        // last s of the format is the startup id, sent empty. The call blocks for at most 5000 ms,
        // and a timeout or error gives a null reply, which also leads to the fallback.
        const gchar* uris[] = {uri, nullptr};
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
            "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (reply) {
            shown = true;
            g_variant_unref(reply);
        }
        g_object_unref(bus);
    }
    g_free(uri);
    // A reply of any content counts as shown; only a missing one goes on to the opener.
    if (shown) return {};
    std::error_code ec;
    fs::path folder = fs::is_directory(path, ec) ? path.parent_path() : path.parent_path();
    return framework::Opener().open_path(folder.empty() ? path : folder);
}

// The path must lie inside a linked folder before it is handed to the desktop. The lock is
// released after that test, because the reveal can block for seconds on D-Bus and would hold up
// the other folder commands.
void local_folder_reveal(Invocation& call) {
    auto path = read_arg<std::string>(call, "path");
    if (!path) return call.responder.reject(path.error());
    AppState& state = app_state();
    bool inside;
    {
        std::lock_guard lock(state.local.folders->lock);
        inside = is_inside_linked_folder(state.local.folders->folders, *path);
    }
    if (!inside) return call.responder.reject("Unknown folder");
    auto shown = reveal_in_file_manager(*path);
    if (!shown) return call.responder.reject(shown.error());
    call.responder.resolve(json(nullptr));
}

// Both arguments are read and the mode is parsed before the lock is taken, so bad input changes
// nothing. A mode of "ask" is rejected with a message that names "ask" and lists auto and manual.
// A path that set_folder_approval does not find gives "Unknown folder".
void local_folder_set_approval(Invocation& call) {
    auto path = read_arg<std::string>(call, "path");
    if (!path) return call.responder.reject(path.error());
    auto mode_text = read_arg<std::string>(call, "mode");
    if (!mode_text) return call.responder.reject(mode_text.error());
    auto mode = parse_approval_mode(*mode_text);
    if (!mode)
        return call.responder.reject(framework::invalid_args_message(
            "mode", call.command, "unknown variant `" + *mode_text + "`, expected `auto` or `manual`"));
    AppState& state = app_state();
    std::lock_guard lock(state.local.folders->lock);
    auto folder = set_folder_approval(*state.local.folders, *path, *mode);
    if (!folder) return call.responder.reject("Unknown folder");
    call.responder.resolve(folder_to_json(*folder));
}

// ---------------------------------------------------------------------------------------------
// Workspace roots and files

void local_workspace_open(Invocation& call) {
    // The answer describes the resolved root, not the text the page sent. For a resolved root of
    // /srv/site the name is "site", the last path component.
    auto root = read_arg<std::string>(call, "root");
    if (!root) return call.responder.reject(root.error());
    auto resolved = resolve_workspace_root(app_state(), *root);
    if (!resolved) return call.responder.reject(resolved.error().to_json());
    ordered_json result;
    result["root"] = path_to_slash_string(resolved.value());
    result["name"] = lossy_path_text(resolved.value().filename());
    call.responder.resolve(result);
}

// A file command: arguments read by the dispatcher, the root resolved, the body on the
// blocking pool, its value or its LocalError as the answer.
template <class Args, class Body>
void run_file_command(Invocation& call, Result<Args, std::string> (*parse)(const Invocation&), Body body) {
    // Parsing and root resolution run on the calling thread, and their failures are answered
    // through call.responder. That has to happen before the responder is moved into the task.
    auto args = parse(call);
    if (!args) return call.responder.reject(args.error());
    auto root = resolve_workspace_root(app_state(), args->root);
    if (!root) return call.responder.reject(root.error().to_json());
    auto responder = std::make_shared<framework::Responder>(std::move(call.responder));
    framework::AsyncRuntime::instance().spawn_blocking(
        [responder, root = std::move(root).value(), args = std::move(args).value(), body] {
            auto result = body(root, args);
            if (!result) return responder->reject(result.error().to_json());
            // The branch is chosen at compile time from the body's result type: a std::string is
            // sent as raw bytes, any other value as JSON. A body that returns text in a
            // std::string would therefore reach the page as bytes.
            if constexpr (std::is_same_v<std::decay_t<decltype(result.value())>, std::string>)
                responder->resolve_bytes(std::move(result).value());
            else
                responder->resolve(result.value());
        });
}

// Each wrapper pairs a parser with the body that takes its argument type; the compiler refuses a
// pair whose types do not fit.
void local_fs_read(Invocation& c) { run_file_command(c, workspace::parse_read_args, workspace::local_fs_read); }
void local_fs_write(Invocation& c) { run_file_command(c, workspace::parse_write_args, workspace::local_fs_write); }
void local_fs_mkdir(Invocation& c) { run_file_command(c, workspace::parse_mkdir_args, workspace::local_fs_mkdir); }
void local_fs_rename(Invocation& c) { run_file_command(c, workspace::parse_rename_args, workspace::local_fs_rename); }
void local_fs_remove(Invocation& c) { run_file_command(c, workspace::parse_remove_args, workspace::local_fs_remove); }
void local_fs_tree(Invocation& c) { run_file_command(c, workspace::parse_tree_args, workspace::local_fs_tree); }
void local_fs_download(Invocation& c) { run_file_command(c, workspace::parse_download_args, workspace::local_fs_download); }

// Upload has its own path because its content arrives as the raw body and not among the arguments.
// A bad request or an unusable root is reported before an oversized body.
void local_fs_upload(Invocation& call) {
    auto request = workspace::read_upload_request(call);
    if (!request) return call.responder.reject(request.error().to_json());
    auto root = resolve_workspace_root(app_state(), request->root);
    if (!root) return call.responder.reject(root.error().to_json());
    if (call.raw_body_too_large) {
        LocalError e = make_local_error(LocalErrorCode::TooLarge, request->path + " is larger than 90 MB");
        // The error carries the length the body had, so the page can tell the user how large the
        // upload was.
        e.size = call.raw_body_length;
        e.binary = false;
        return call.responder.reject(e.to_json());
    }
    auto responder = std::make_shared<framework::Responder>(std::move(call.responder));
    // The body is moved and then shared, so copying the task does not copy the uploaded bytes.
    auto bytes = std::make_shared<std::string>(std::move(call.raw_body));
    framework::AsyncRuntime::instance().spawn_blocking(
        [responder, bytes, root = std::move(root).value(), path = request->path] {
            auto result = workspace::local_fs_upload(root, path, *bytes);
            if (!result) return responder->reject(result.error().to_json());
            responder->resolve(result.value());
        });
}

}  // namespace

CommandHandler local_command_handler(std::string_view name) {
    struct Entry {
        std::string_view name;
        CommandHandler handler;
    };
    // A new command needs a row here to be reachable. The names are matched exactly, case
    // included, by a linear scan.
    static constexpr Entry kHandlers[] = {
        {"local_folders_list", local_folders_list},
        {"local_folder_pick", local_folder_pick},
        {"local_folder_forget", local_folder_forget},
        {"local_folder_reveal", local_folder_reveal},
        {"local_folder_set_approval", local_folder_set_approval},
        {"local_workspace_open", local_workspace_open},
        {"local_fs_tree", local_fs_tree},
        {"local_fs_read", local_fs_read},
        {"local_fs_write", local_fs_write},
        {"local_fs_mkdir", local_fs_mkdir},
        {"local_fs_rename", local_fs_rename},
        {"local_fs_remove", local_fs_remove},
        {"local_fs_upload", local_fs_upload},
        {"local_fs_download", local_fs_download},
    };
    for (const auto& e : kHandlers)
        if (e.name == name) return e.handler;
    return nullptr;
}

// Only the upload gets a limit; nullopt means the command takes no raw body, which differs from a
// limit of zero.
std::optional<std::size_t> local_raw_body_limit(std::string_view command) {
    if (command == "local_fs_upload") return static_cast<std::size_t>(workspace::kTransferLimit);
    return std::nullopt;
}

}  // namespace vantorelle
