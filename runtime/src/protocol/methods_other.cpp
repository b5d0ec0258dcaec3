// MCP servers (not run by this runtime) and background tasks.

#include <fmt/format.h>

#include "protocol/method_impl.h"
#include "tools/background.h"

namespace vantorelle::runtime::methods {

namespace {

// The shared refusal of the MCP methods below. Their arguments are not read, so a malformed call
// gets this same error.
RtResult<json> no_mcp() { return Err{unsupported_operation("mcp", "this local runtime runs no MCP servers yet")}; }

RtError unsupported_background(const std::string& operation) {
    return unsupported_operation(operation, "this local runtime's background tasks are commands, which ask for nothing");
}

// Output is answered up to this many characters (a line the host relays holds them).
constexpr int64_t kMaxOutputChars = 2 * 1024 * 1024;
// Used when the caller gives no maxChars; it is a 32nd of the maximum above.
constexpr int64_t kDefaultOutputChars = 65536;

// Expects the thread at position 0, already resolved by find_thread, and the task id at position
// 1. The lookup takes both ids, so a task is asked for within its thread and not by its own id
// alone.
RtResult<TaskRow> find_task(CallContext& ctx, const ThreadRow& thread, const Args& args) {
    std::string id = TRY(args.id(1, "taskId", "a task id"));
    auto task = ctx.store.task(thread.id, id);
    if (!task) return Err{not_found(fmt::format("Background task not found: {}", id), "taskId")};
    return *task;
}

}  // namespace

// Listing answers an empty array instead of the refusal, so a caller that lists servers first sees
// none and gets no error.
RtResult<json> listMcpServers(CallContext&, const Args&) { return json::array(); }
RtResult<json> getMcpServer(CallContext&, const Args&) { return no_mcp(); }
RtResult<json> addMcpServer(CallContext&, const Args&) { return no_mcp(); }
RtResult<json> removeMcpServer(CallContext&, const Args&) { return no_mcp(); }
RtResult<json> setMcpServerEnabled(CallContext&, const Args&) { return no_mcp(); }
RtResult<json> trustMcpWorkspace(CallContext&, const Args&) { return no_mcp(); }
RtResult<json> beginMcpSignIn(CallContext&, const Args&) { return no_mcp(); }
RtResult<json> completeMcpSignIn(CallContext&, const Args&) { return no_mcp(); }
RtResult<json> cancelMcpSignIn(CallContext&, const Args&) { return no_mcp(); }
RtResult<json> signOutMcpServer(CallContext&, const Args&) { return no_mcp(); }
RtResult<json> setMcpClientSecret(CallContext&, const Args&) { return no_mcp(); }
RtResult<json> setMcpServerSecret(CallContext&, const Args&) { return no_mcp(); }

RtResult<json> listBackgroundTasks(CallContext& ctx, const Args& args) {
    ThreadRow t = TRY(find_thread(ctx, args));
    std::optional<TaskStatus> only;
    // {running: true} as the page's library asks it (no local task waits, so none counts in too).
    if (TRY(args.options(1).boolean("running")).value_or(false)) only = TaskStatus::Running;
    // Read after running, so status wins when both are given: {running: true, status: "failed"}
    // lists the failed tasks. With neither, or with running false alone, the filter stays empty
    // and all the thread's tasks are listed.
    if (auto status = TRY(args.options(1).text("status"))) {
        only = parse_task_status(*status);
        // An unknown status is refused; otherwise the empty filter would list everything.
        if (!only) return Err{invalid_input("status must be running, completed, failed or stopped", "status")};
    }
    json out = json::array();
    for (const TaskRow& task : ctx.store.tasks(t.id))
        if (!only || task.status == *only) out.push_back(task_record(task));
    return out;
}

RtResult<json> getBackgroundTaskOutput(CallContext& ctx, const Args& args) {
    ThreadRow t = TRY(find_thread(ctx, args));
    TaskRow task = TRY(find_task(ctx, t, args));
    int64_t max_chars = TRY(args.options(2).integer("maxChars", 1, kMaxOutputChars)).value_or(kDefaultOutputChars);
    return task_output(task, max_chars);
}

// The thread and the task must both be found before anything is stopped; the result of the stop is
// passed on as the answer.
RtResult<json> stopBackgroundTask(CallContext& ctx, const Args& args) {
    ThreadRow t = TRY(find_thread(ctx, args));
    TaskRow task = TRY(find_task(ctx, t, args));
    return json(ctx.tasks.stop(ctx.store, task));
}

// Refused before any argument is read, so even an unknown thread gets this error.
RtResult<json> respondBackgroundTask(CallContext&, const Args&) {
    return Err{unsupported_background("respondBackgroundTask")};
}

RtResult<json> setBackgroundApprovals(CallContext&, const Args&) {
    return Err{unsupported_background("setBackgroundApprovals")};
}

RtResult<json> backgroundWaiting(CallContext& ctx, const Args& args) {
    // The row is not needed, but the lookup makes an unknown thread an error instead of a
    // plausible 0. continueBackground does the same before its fixed false.
    TRY(find_thread(ctx, args));
    return json(0);
}

RtResult<json> continueBackground(CallContext& ctx, const Args& args) {
    TRY(find_thread(ctx, args));
    return json(false);
}

}  // namespace vantorelle::runtime::methods
