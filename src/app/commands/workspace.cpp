// The workspace commands: files, the watcher and the terminals of a workspace root. Every one
// resolves its root against the linked folders first; blocking work runs on the blocking pool.

#include "app/app_state.h"
#include "app/commands/blocking.h"
#include "app/commands/registry.h"
#include "app/commands/workspace.h"
#include "folders/workspace_root.h"
#include "framework/async_runtime.h"
#include "framework/args.h"
#include "workspace/files.h"
#include "workspace/terminal.h"
#include "workspace/watch.h"

namespace vantorelle::commands {

namespace {

namespace fs = std::filesystem;
using framework::read_arg;
using namespace workspace;

// Handlers call this before they queue anything, so a root that does not resolve is rejected at
// once and takes no thread of the blocking pool.
Result<fs::path, LocalError> resolve_root(std::string_view root) { return resolve_workspace_root_of_app(root); }

}  // namespace

// TRY leaves with the first failed read, so the order of the reads decides which argument the
// rejection names: a call with neither key is told about `root`, one with just a root about
// `path`. The parsers below work the same way.
Result<ReadArgs, std::string> parse_fs_read(const Invocation& call) {
    ReadArgs args;
    args.root = TRY(read_arg<std::string>(call, "root"));
    args.path = TRY(read_arg<std::string>(call, "path"));
    return args;
}

Result<WriteArgs, std::string> parse_fs_write(const Invocation& call) {
    WriteArgs args;
    args.root = TRY(read_arg<std::string>(call, "root"));
    args.path = TRY(read_arg<std::string>(call, "path"));
    args.text = TRY(read_arg<std::string>(call, "text"));
    // Stays optional instead of becoming an empty string, so the write can tell a call without an
    // etag from one that sent an empty one.
    args.etag = TRY(read_arg<std::optional<std::string>>(call, "etag"));
    return args;
}

Result<MkdirArgs, std::string> parse_fs_mkdir(const Invocation& call) {
    MkdirArgs args;
    args.root = TRY(read_arg<std::string>(call, "root"));
    args.path = TRY(read_arg<std::string>(call, "path"));
    return args;
}

Result<RenameArgs, std::string> parse_fs_rename(const Invocation& call) {
    RenameArgs args;
    args.root = TRY(read_arg<std::string>(call, "root"));
    args.from = TRY(read_arg<std::string>(call, "from"));
    args.to = TRY(read_arg<std::string>(call, "to"));
    // TRY takes the read error out before value_or sees the optional, so false stands in for a
    // missing value such as null and never hides an argument that failed to read.
    args.overwrite = TRY(read_arg<std::optional<bool>>(call, "overwrite")).value_or(false);
    return args;
}

Result<RemoveArgs, std::string> parse_fs_remove(const Invocation& call) {
    RemoveArgs args;
    args.root = TRY(read_arg<std::string>(call, "root"));
    args.path = TRY(read_arg<std::string>(call, "path"));
    // Removing recursively has to be asked for: null reads as false, while a failed read still
    // rejects the call.
    args.recursive = TRY(read_arg<std::optional<bool>>(call, "recursive")).value_or(false);
    return args;
}

Result<TreeArgs, std::string> parse_fs_tree(const Invocation& call) {
    TreeArgs args;
    args.root = TRY(read_arg<std::string>(call, "root"));
    args.path = TRY(read_arg<std::string>(call, "path"));
    // The eight-bit type is the range check: 0 to 255 is accepted, and 300 is rejected with a
    // message naming `depth` instead of wrapping round to 44.
    args.depth = TRY(read_arg<std::optional<std::uint8_t>>(call, "depth"));
    // Passed on as text without a look at its content; a cursor such as "5000" is not turned into
    // a number here.
    args.cursor = TRY(read_arg<std::optional<std::string>>(call, "cursor"));
    return args;
}

Result<DownloadArgs, std::string> parse_fs_download(const Invocation& call) {
    DownloadArgs args;
    args.root = TRY(read_arg<std::string>(call, "root"));
    args.path = TRY(read_arg<std::string>(call, "path"));
    return args;
}

// The root header, then the path header, then that the body is raw bytes (400 each); headers
// too large to keep are refused first.
Result<UploadRequest, LocalError> parse_fs_upload(const Invocation& call) {
    // Has to come before the lookups: when the headers were not kept, the next read would report a
    // missing root and hide the real reason.
    if (call.headers_too_large) return Err{bad_request_error("The upload's headers are too large")};
    UploadRequest request;
    // The values travel percent-encoded and come back decoded, so "%2Fw%2Fa" becomes "/w/a". A
    // missing header is an error record with status 400, which is why this parser returns a
    // LocalError where the others return a message.
    request.root = TRY(read_required_header(call.headers, "x-vantorelle-root"));
    request.path = TRY(read_required_header(call.headers, "x-vantorelle-path"));
    if (!call.raw) return Err{bad_request_error("The upload must be raw bytes")};
    return request;
}

// Defined outside the unnamed namespaces because the file_command template in the header calls it
// from whichever file instantiates it. The linked folders are taken from the app state on each
// call; nothing is cached here.
Result<fs::path, LocalError> resolve_workspace_root_of_app(std::string_view root) {
    return resolve_workspace_root(app_state().local.folders, root);
}

namespace {

// These wrappers give each body the plain function signature that the registry takes. file_command
// resolves the root, then calls the body with the resolved path and the arguments on the blocking
// pool, and the body's result type picks the `answer` overload.
void fs_read(Invocation& c, ReadArgs a) { file_command(c, std::move(a), local_fs_read); }
void fs_write(Invocation& c, WriteArgs a) { file_command(c, std::move(a), local_fs_write); }
void fs_mkdir(Invocation& c, MkdirArgs a) { file_command(c, std::move(a), local_fs_mkdir); }
void fs_rename(Invocation& c, RenameArgs a) { file_command(c, std::move(a), local_fs_rename); }
void fs_remove(Invocation& c, RemoveArgs a) { file_command(c, std::move(a), local_fs_remove); }
void fs_tree(Invocation& c, TreeArgs a) { file_command(c, std::move(a), local_fs_tree); }
// The open file is the answer: where the page's web process can read it, its bytes go there
// straight from the file.
void fs_download(Invocation& c, DownloadArgs a) { file_command(c, std::move(a), local_fs_download_file); }

// Does by hand what file_command does for the others, because the body also needs the raw bytes
// and an oversized upload has to be refused before any work is queued. The root is checked first,
// so a large upload to an unlinked root gets the root's error and not the size error.
void fs_upload(Invocation& call, UploadRequest request) {
    auto root = resolve_root(request.root);
    if (!root) return call.responder.reject(root.error().to_json());
    if (call.raw_body_too_large) {
        LocalError e = make_local_error(LocalErrorCode::TooLarge, request.path + " is larger than 90 MB");
        // The page learns the length of the refused upload from the record, since the message
        // names just the path and the limit.
        e.size = call.raw_body_length;
        e.binary = false;
        return call.responder.reject(e.to_json());
    }
    // Moved out of the call and shared, so copying the task copies a pointer and not the upload.
    // The task runs after this handler has returned, so it must own its data and hold no reference
    // into `call`.
    auto bytes = std::make_shared<std::string>(std::move(call.raw_body));
    // The responder moves into the task here, so `call.responder` must not be used from this point
    // on; the rejections above have to stay above.
    on_blocking_pool(std::move(call.responder), [bytes, root = std::move(root).value(), path = request.path](
                                                     framework::Responder& responder) {
        answer(responder, local_fs_upload(root, path, *bytes));
    });
}

// ---------------------------------------------------------------------------------------------
// Watchers

struct WatchStartArgs {
    // The key that starts and stops are matched by: a new start overtakes an earlier one of the
    // same id, and starts of different ids leave each other alone.
    std::string id;
    std::string root;
    // Carries the watcher's messages for as long as it runs, apart from the single answer to the
    // start. The page sends it as a string such as "__CHANNEL__:1000".
    framework::Channel on_event;
};
Result<WatchStartArgs, std::string> parse_watch_start(const Invocation& call) {
    WatchStartArgs args;
    args.id = TRY(read_arg<std::string>(call, "id"));
    args.root = TRY(read_arg<std::string>(call, "root"));
    // The page's keys are camel case, the fields are not; the key has to match what the page
    // sends, letter for letter.
    args.on_event = TRY(read_arg<framework::Channel>(call, "onEvent"));
    return args;
}

// A watch start scans the whole tree. Together the starts hold at most half of the blocking
// pool, so the file calls behind a burst of them are still answered.
BlockingLane& watch_start_lane() {
    // The division rounds down, so a pool of 8 threads would give the lane 4. The lane is never
    // deleted, so no destructor runs at exit while a start may still be on a pool thread.
    static BlockingLane* const lane = new BlockingLane(framework::AsyncRuntime::kBlockingThreads / 2);
    return *lane;
}

// A start that a newer start of its id (or a stop) overtook answers null, as one that was
// replaced at once would: its scan ends early and it registers nothing.
void watch_start(Invocation& call, WatchStartArgs args) {
    // Comes before the ticket is taken, so a start with a bad root is rejected without overtaking
    // a good start of the same id.
    auto root = resolve_root(args.root);
    if (!root) return call.responder.reject(root.error().to_json());
    WatcherRegistry registry = app_state().local.watchers;
    // Taken here and not in the task: the newest start is then the one handled last, whatever
    // order the pool's threads get to the tasks in.
    auto ticket = begin_watch_start(registry, args.id);
    on_blocking_lane(watch_start_lane(), std::move(call.responder),
                     [registry, ticket, id = std::move(args.id), root = std::move(root).value(),
                      channel = args.on_event](framework::Responder& responder) {
                         // The start may have been overtaken while it waited in the lane, and then
                         // the scan is skipped altogether. The ticket is still handed back with a
                         // null watcher, or the registry would keep listing this start as under
                         // way.
                         if (ticket->cancelled()) {
                             finish_watch_start(registry, id, ticket, nullptr);
                             return responder.resolve(json(nullptr));
                         }
                         WatchOptions options;
                         // Lets a scan that is already running notice a newer start or a stop; the
                         // closure holds the ticket, so it stays valid as long as the options do.
                         options.cancelled = [ticket] { return ticket->cancelled(); };
                         // The sink works on its own copy of the channel, so it does not depend on
                         // the call or on this task, and it returns what the send returned to the
                         // watcher.
                         auto watcher = local_watch_start_blocking(
                             root, [channel](const json& message) mutable { return channel.send(message); }, options);
                         if (!watcher) {
                             finish_watch_start(registry, id, ticket, nullptr);
                             // A scan that was cut short comes back as a failure too, so the
                             // ticket decides what the page is told: null when the start was
                             // overtaken, the error when the scan really failed.
                             if (ticket->cancelled()) return responder.resolve(json(nullptr));
                             return responder.reject(watcher.error().to_json());
                         }
                         // Comes before the answer, so the registry has dealt with the watcher by
                         // the time the page hears null. The ticket goes along because a newer
                         // start can still arrive after the last check above.
                         finish_watch_start(registry, id, ticket, std::move(watcher).value());
                         responder.resolve(json(nullptr));
                     });
}

struct WatchStopArgs {
    std::string id;
};
Result<WatchStopArgs, std::string> parse_watch_stop(const Invocation& call) {
    // A failed read returns from inside the braces, before the struct is built.
    return WatchStopArgs{TRY(read_arg<std::string>(call, "id"))};
}

// Needs the id alone, so a watcher can be stopped even when its folder no longer resolves. The
// page gets null and is not told whether there was a watcher to stop.
void watch_stop(Invocation& call, WatchStopArgs args) {
    local_watch_stop(app_state().local.watchers, args.id);
    call.responder.resolve(json(nullptr));
}

// ---------------------------------------------------------------------------------------------
// Terminals

struct TerminalOpenArgs {
    std::string root;
    // Name and folder stay optional down to open_or_attach_terminal, which makes the choice when
    // the page leaves them open.
    std::optional<std::string> name;
    std::optional<std::string> cwd;
    // The zeros are just initial values: the parser requires both sizes, so a call without them is
    // rejected and never opens a terminal of 0 by 0.
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
    // Chosen by the page; later acks and detaches name this view by the same id.
    std::string view_id;
    framework::Channel on_output;
};
Result<TerminalOpenArgs, std::string> parse_terminal_open(const Invocation& call) {
    TerminalOpenArgs args;
    args.root = TRY(read_arg<std::string>(call, "root"));
    args.name = TRY(read_arg<std::optional<std::string>>(call, "name"));
    args.cwd = TRY(read_arg<std::optional<std::string>>(call, "cwd"));
    args.cols = TRY(read_arg<std::uint16_t>(call, "cols"));
    args.rows = TRY(read_arg<std::uint16_t>(call, "rows"));
    args.view_id = TRY(read_arg<std::string>(call, "viewId"));
    args.on_output = TRY(read_arg<framework::Channel>(call, "onOutput"));
    return args;
}

// Output reaches the page through the channel, while the answer carries the result of opening or
// attaching, so the two are separate paths.
void terminal_open(Invocation& call, TerminalOpenArgs args) {
    auto root = resolve_root(args.root);
    if (!root) return call.responder.reject(root.error().to_json());
    // Filled by position: name, cwd, cols, rows, view, sink. Name and cwd share a type, and so do
    // cols and rows, so swapping either pair would still compile.
    TerminalOpenRequest request{args.name, args.cwd, args.cols, args.rows, args.view_id, channel_sink(args.on_output)};
    on_blocking_pool(std::move(call.responder), [root = std::move(root).value(),
                                                 request = std::move(request)](framework::Responder& responder) {
        answer(responder, open_or_attach_terminal(app_state().local.terminals, root, request));
    });
}

struct TerminalRootArgs {
    std::string root;
};
Result<TerminalRootArgs, std::string> parse_terminal_list(const Invocation& call) {
    return TerminalRootArgs{TRY(read_arg<std::string>(call, "root"))};
}

// Answered before the handler returns, without the pool. The terminals are looked up by the
// resolved root, not by the text the page sent; the handlers below do the same.
void terminal_list(Invocation& call, TerminalRootArgs args) {
    auto root = resolve_root(args.root);
    if (!root) return call.responder.reject(root.error().to_json());
    call.responder.resolve(list_terminals(app_state().local.terminals, *root));
}

struct TerminalInputArgs {
    std::string root;
    std::string name;
    std::string data;
};
Result<TerminalInputArgs, std::string> parse_terminal_input(const Invocation& call) {
    TerminalInputArgs args;
    args.root = TRY(read_arg<std::string>(call, "root"));
    args.name = TRY(read_arg<std::string>(call, "name"));
    args.data = TRY(read_arg<std::string>(call, "data"));
    return args;
}

// Written on the calling thread, so inputs reach the terminal in the order their calls are
// handled. On pool threads two of them could overtake each other and mix up what was typed.
void terminal_input(Invocation& call, TerminalInputArgs args) {
    auto root = resolve_root(args.root);
    if (!root) return call.responder.reject(root.error().to_json());
    answer(call.responder, write_terminal_input(app_state().local.terminals, *root, args.name, args.data));
}

struct TerminalResizeArgs {
    std::string root;
    std::string name;
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
};
Result<TerminalResizeArgs, std::string> parse_terminal_resize(const Invocation& call) {
    TerminalResizeArgs args;
    args.root = TRY(read_arg<std::string>(call, "root"));
    args.name = TRY(read_arg<std::string>(call, "name"));
    args.cols = TRY(read_arg<std::uint16_t>(call, "cols"));
    args.rows = TRY(read_arg<std::uint16_t>(call, "rows"));
    return args;
}

void terminal_resize(Invocation& call, TerminalResizeArgs args) {
    auto root = resolve_root(args.root);
    if (!root) return call.responder.reject(root.error().to_json());
    // Columns come before rows, and both have the same type, so the compiler would not notice a
    // swap.
    answer(call.responder, resize_terminal(app_state().local.terminals, *root, args.name, args.cols, args.rows));
}

struct TerminalAckArgs {
    std::string root;
    std::string name;
    std::string view_id;
    // Sixty-four bits wide, since a 32-bit count would end at 4294967295 bytes and a terminal may
    // print more than that.
    std::uint64_t bytes = 0;
};
Result<TerminalAckArgs, std::string> parse_terminal_ack(const Invocation& call) {
    TerminalAckArgs args;
    args.root = TRY(read_arg<std::string>(call, "root"));
    args.name = TRY(read_arg<std::string>(call, "name"));
    args.view_id = TRY(read_arg<std::string>(call, "viewId"));
    args.bytes = TRY(read_arg<std::uint64_t>(call, "bytes"));
    return args;
}

void terminal_ack(Invocation& call, TerminalAckArgs args) {
    auto root = resolve_root(args.root);
    if (!root) return call.responder.reject(root.error().to_json());
    // Nothing about the terminal or the view is reported back: once the root resolves, the page
    // gets null.
    ack_terminal_output(app_state().local.terminals, *root, args.name, args.view_id, args.bytes);
    call.responder.resolve(json(nullptr));
}

struct TerminalViewArgs {
    std::string root;
    std::string name;
    std::string view_id;
};
Result<TerminalViewArgs, std::string> parse_terminal_detach(const Invocation& call) {
    TerminalViewArgs args;
    args.root = TRY(read_arg<std::string>(call, "root"));
    args.name = TRY(read_arg<std::string>(call, "name"));
    args.view_id = TRY(read_arg<std::string>(call, "viewId"));
    return args;
}

// Names one view of a terminal and queues no wait, unlike terminal_close, which ends the terminal
// for all its views.
void terminal_detach(Invocation& call, TerminalViewArgs args) {
    auto root = resolve_root(args.root);
    if (!root) return call.responder.reject(root.error().to_json());
    detach_terminal_view(app_state().local.terminals, *root, args.name, args.view_id);
    call.responder.resolve(json(nullptr));
}

struct TerminalNameArgs {
    std::string root;
    std::string name;
};
Result<TerminalNameArgs, std::string> parse_terminal_close(const Invocation& call) {
    TerminalNameArgs args;
    args.root = TRY(read_arg<std::string>(call, "root"));
    args.name = TRY(read_arg<std::string>(call, "name"));
    return args;
}

// The shell is killed at once; the wait for its exit message (up to 15 s) happens on the
// blocking pool so the main loop keeps running meanwhile. The answer still comes only after
// every view has been handed its exit message.
void terminal_close(Invocation& call, TerminalNameArgs args) {
    auto root = resolve_root(args.root);
    if (!root) return call.responder.reject(root.error().to_json());
    // Runs on the calling thread, so a close that cannot begin is rejected directly and no pool
    // thread is spent on waiting.
    auto terminal = begin_close_terminal(app_state().local.terminals, *root, args.name);
    if (!terminal) return call.responder.reject(terminal.error().to_json());
    // The task keeps the terminal found above and does not look it up by name again, when a newly
    // opened one could already bear that name.
    on_blocking_pool(std::move(call.responder), [terminal = terminal.value()](framework::Responder& responder) {
        (void)wait_terminal_closed(*terminal);
        // The result of the wait is dropped, so the page gets null even when the exit message did
        // not come in time.
        responder.resolve(json(nullptr));
    });
}

}  // namespace

// The names must match the command table exactly, including case. Parser and handler are tied by
// their argument type, so pairing a parser with a handler of another type does not compile.
void register_workspace_commands(CommandRegistry& registry) {
    registry.add("local_fs_tree", parse_fs_tree, fs_tree);
    registry.add("local_fs_read", parse_fs_read, fs_read);
    registry.add("local_fs_write", parse_fs_write, fs_write);
    registry.add("local_fs_mkdir", parse_fs_mkdir, fs_mkdir);
    registry.add("local_fs_rename", parse_fs_rename, fs_rename);
    registry.add("local_fs_remove", parse_fs_remove, fs_remove);
    // The one parser here that fails with a LocalError; the registry turns either error type into
    // a rejection, so the page gets the whole record and not just a message.
    registry.add("local_fs_upload", parse_fs_upload, fs_upload);
    registry.add("local_fs_download", parse_fs_download, fs_download);
    registry.add("local_watch_start", parse_watch_start, watch_start);
    registry.add("local_watch_stop", parse_watch_stop, watch_stop);
    registry.add("local_terminal_list", parse_terminal_list, terminal_list);
    registry.add("local_terminal_open", parse_terminal_open, terminal_open);
    registry.add("local_terminal_input", parse_terminal_input, terminal_input);
    registry.add("local_terminal_resize", parse_terminal_resize, terminal_resize);
    registry.add("local_terminal_ack", parse_terminal_ack, terminal_ack);
    registry.add("local_terminal_detach", parse_terminal_detach, terminal_detach);
    registry.add("local_terminal_close", parse_terminal_close, terminal_close);
}

}  // namespace vantorelle::commands
