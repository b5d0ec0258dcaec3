// Threads and their transcripts.

#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>

#include "protocol/method_impl.h"
#include "protocol/records.h"

namespace vantorelle::runtime::methods {

namespace {

// A page of stored messages must leave room in its answer line for the record around it.
constexpr size_t kPageBytes = 8u * 1024u * 1024u;

// Turns the request's options into a store query for both getTranscript and getMessages. They
// differ in the name of the "before" option and in its form: getMessages hands out its cursor as
// text, getTranscript its position as a number.
RtResult<PageQuery> page_query(CallContext& ctx, const ThreadRow& t, const Fields& o, const char* before_name,
                               bool cursor) {
    PageQuery q;
    q.limit = TRY(o.integer("limit")).value_or(100);
    // Out-of-range limits are pulled in, not refused: 0 becomes 1 and 9000 becomes 500.
    q.limit = std::clamp<int64_t>(q.limit, 1, 500);
    q.max_bytes = kPageBytes;
    if (cursor)
        q.before_seq = TRY(o.cursor(before_name));
    else
        q.before_seq = TRY(o.integer(before_name));
    q.from_seq = TRY(o.integer("fromSeq"));
    // The run still going is left out of the page. Its unanswered tool calls would otherwise be
    // shown by to_ui_messages as stopped.
    if (auto active = ctx.store.active_run(t.id)) q.skip_run = active->id;
    return q;
}

}  // namespace

RtResult<ThreadRow> find_thread(CallContext& ctx, const Args& args, size_t index) {
    std::string id = TRY(args.id(index, "threadId", "a thread id"));
    auto t = ctx.store.thread(id);
    if (!t) return Err{thread_not_found(id)};
    return *t;
}

// A run that exists but belongs to another thread is answered just like an unknown one, so callers
// may rely on the returned run being part of `thread`.
RtResult<RunRow> find_run(CallContext& ctx, const ThreadRow& thread, const Args& args, size_t index) {
    std::string id = TRY(args.id(index, "runId", "a run id"));
    auto r = ctx.store.run(id);
    if (!r || r->thread_id != thread.id) return Err{run_not_found(id)};
    return *r;
}

RtResult<json> createThread(CallContext& ctx, const Args& args) {
    Fields workspace(args.options(0).get("workspace"));
    // This is a result holding an optional, so both layers are tested before the double
    // dereference below. A wrong type and a missing value get the same error.
    auto cwd = workspace.text("cwd");
    if (!cwd || !cwd.value()) return Err{invalid_input("createThread needs {workspace: {cwd}}", "workspace.cwd")};
    const std::string& path = **cwd;
    // A relative path would be resolved against the runtime's own working directory, which says
    // nothing about the folder the caller meant.
    if (path.empty() || path.front() != '/')
        return Err{invalid_input("The workspace folder must be an absolute path", "workspace.cwd")};
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return Err{invalid_input(fmt::format("The workspace folder does not exist: {}", path), "workspace.cwd")};
    std::string title = TRY(args.options(0).text("title")).value_or("");
    ThreadRow t = ctx.store.create_thread(path, title);
    return thread_info(ctx.store, t);
}

RtResult<json> listThreads(CallContext& ctx, const Args& args) {
    Fields o = args.options(0);
    int64_t limit = std::clamp<int64_t>(TRY(o.integer("limit")).value_or(20), 1, 200);
    int64_t offset = TRY(o.cursor("cursor")).value_or(0);
    bool archived = TRY(o.boolean("archived")).value_or(false);
    std::optional<ThreadStatus> status;
    if (auto text = TRY(o.text("status"))) status = parse_thread_status(*text);
    // One row more than asked shows whether another page exists without a count. With limit 20 and
    // offset 40, 21 rows are requested; if all 21 come, the last is dropped and nextCursor is
    // "60".
    auto rows = ctx.store.list_threads(limit + 1, offset, archived);
    bool more = static_cast<int64_t>(rows.size()) > limit;
    if (more) rows.pop_back();
    json items = json::array();
    for (const ThreadRow& t : rows) {
        // Status is derived from a thread's runs, so it is filtered here, after paging. A page can
        // therefore hold fewer items than the limit, even none, and still have a nextCursor; the
        // end of the list is a null cursor, not a short page.
        if (status && thread_status(ctx.store, t) != *status) continue;
        items.push_back(thread_info(ctx.store, t));
    }
    return json{{"items", items}, {"nextCursor", more ? json(std::to_string(offset + limit)) : json(nullptr)}};
}

RtResult<json> getThread(CallContext& ctx, const Args& args) {
    ThreadRow t = TRY(find_thread(ctx, args));
    return thread_info(ctx.store, t);
}

// Answers the messages in their stored form, tool results included as separate entries, whereas
// getMessages folds them into the calls they belong to.
RtResult<json> getTranscript(CallContext& ctx, const Args& args) {
    ThreadRow t = TRY(find_thread(ctx, args));
    PageQuery q = TRY(page_query(ctx, t, args.options(1), "beforeSeq", false));
    MessagePage page = ctx.store.messages_page(t.id, q);
    return json{{"status", to_text(thread_status(ctx.store, t))},
                {"messages", page.messages},
                {"hasMore", page.has_more},
                {"nextBeforeSeq", page.next_before_seq ? json(*page.next_before_seq) : json(nullptr)}};
}

RtResult<json> getMessages(CallContext& ctx, const Args& args) {
    ThreadRow t = TRY(find_thread(ctx, args));
    PageQuery q = TRY(page_query(ctx, t, args.options(1), "cursor", true));
    MessagePage page = ctx.store.messages_page(t.id, q);
    // A page never starts with tool results cut off from the assistant message that called them.
    while (page.has_more && !page.messages.empty() && page.messages.front().value("role", "") == "tool") {
        // Fetches the single message before the front one until the front is no longer a tool
        // result. If the page starts at 12 and 12 and 11 are tool results for the assistant
        // message 10, the loop adds 11, then 10, and stops. The page may so exceed the asked
        // limit.
        PageQuery older = q;
        older.before_seq = page.messages.front().value("seq", int64_t{0});
        // The lower bound is dropped because the calling message may lie before it.
        older.from_seq.reset();
        older.limit = 1;
        MessagePage one = ctx.store.messages_page(t.id, older);
        if (one.messages.empty()) break;
        page.messages.insert(page.messages.begin(), one.messages.front());
        // The paging state must follow the added message, or the next page would repeat it.
        page.has_more = one.has_more;
        page.next_before_seq = one.next_before_seq;
    }
    return json{{"items", to_ui_messages(page.messages)},
                {"nextCursor", page.next_before_seq ? json(std::to_string(*page.next_before_seq)) : json(nullptr)}};
}

RtResult<json> deleteThread(CallContext& ctx, const Args& args) {
    ThreadRow t = TRY(find_thread(ctx, args));
    // A thread with an active run is refused, since that run still works with the thread's
    // records.
    if (auto active = ctx.store.active_run(t.id)) return Err{agent_busy(active->id)};
    ctx.store.delete_thread(t.id);
    return json(nullptr);
}

// All three options are read before the store is touched, so one of a wrong type changes nothing.
// Options left out are passed on as empty optionals.
RtResult<json> updateThread(CallContext& ctx, const Args& args) {
    ThreadRow t = TRY(find_thread(ctx, args));
    Fields o = args.options(1);
    auto title = TRY(o.text("title"));
    auto pinned = TRY(o.boolean("pinned"));
    auto archived = TRY(o.boolean("archived"));
    auto updated = ctx.store.update_thread(t.id, title, pinned, archived);
    if (!updated) return Err{thread_not_found(t.id)};
    // The hub is told only after the store has the change, and it gets the updated row, not the
    // one read at the start.
    ctx.hub.thread_changed(ctx.store, *updated);
    return thread_info(ctx.store, *updated);
}

}  // namespace vantorelle::runtime::methods
