// The thread's folder and files: changes, attachments, agent files, compaction.

#include <fmt/format.h>

#include <algorithm>

#include "base/base64.h"
#include "agent/context.h"
#include "base/random.h"
#include "protocol/method_impl.h"
#include "store/clock.h"
#include "protocol/server.h"
#include "tools/confined_dir.h"
#include "tools/git_changes.h"

namespace vantorelle::runtime::methods {

namespace {

// Limit for the decoded bytes; uploadAttachment converts it to a length of base64 text.
constexpr size_t kMaxAttachment = 20 * 1024 * 1024;
// Attachment content is answered in slices of at most this many bytes (their base64 text stays
// well inside a line the host relays).
constexpr int64_t kMaxSlice = 8 * 1024 * 1024;

RtError attachment_not_found(const std::string& id) {
    return not_found(fmt::format("Attachment not found: {}", id), "attachmentId");
}

}  // namespace

RtResult<json> getGitDiff(CallContext& ctx, const Args& args) {
    ThreadRow t = TRY(find_thread(ctx, args));
    return git_changes(t.cwd);
}

RtResult<json> uploadAttachment(CallContext& ctx, const Args& args) {
    ThreadRow t = TRY(find_thread(ctx, args));
    Fields o = args.options(1);
    auto filename = TRY(o.text("filename"));
    if (!filename || filename->empty()) return Err{invalid_input("uploadAttachment needs a filename", "filename")};
    const json& data = o.get("data");
    if (!data.is_string()) return Err{invalid_input("uploadAttachment needs base64 data", "data")};
    // Base64 uses four characters for three bytes, so the size can be judged before decoding. The
    // bound is 20971520 / 3 * 4 + 4 = 27962028 characters, which is exactly the padded length of a
    // full 20 MiB file; the + 4 makes up for the integer division.
    if (data.get_ref<const std::string&>().size() > kMaxAttachment / 3 * 4 + 4)
        return Err{invalid_input("The attachment is larger than 20 MiB", "data")};
    auto bytes = base64_decode(data.get<std::string>());
    if (!bytes) return Err{invalid_input("data is not base64", "data")};
    std::string mime = TRY(o.text("mimeType")).value_or("");
    if (mime.empty()) mime = "application/octet-stream";
    return ctx.store.add_attachment(t.id, *filename, mime, *bytes);
}

// Answers one slice and where the next begins, so a caller reads a large attachment by repeating
// the call with nextOffset until it is null.
RtResult<json> getAttachmentContent(CallContext& ctx, const Args& args) {
    ThreadRow t = TRY(find_thread(ctx, args));
    std::string id = TRY(args.id(1, "attachmentId", "an attachment id"));
    Fields o = args.options(2);
    int64_t offset = TRY(o.integer("offset", 0)).value_or(0);
    int64_t length = TRY(o.integer("length", 1)).value_or(kMaxSlice);
    length = std::min(length, kMaxSlice);
    auto row = ctx.store.attachment_slice(t.id, id, offset, length);
    if (!row) return Err{attachment_not_found(id)};
    int64_t size = row->record.value("sizeBytes", int64_t{0});
    // The end is counted from the bytes actually returned, not from the length asked for. Reading
    // 20 MiB with the default length gives nextOffset 8388608, then 16777216, then null.
    int64_t end = offset + static_cast<int64_t>(row->data.size());
    return json{{"attachment", row->record},
                {"data", base64_encode(row->data)},
                {"offset", offset},
                {"nextOffset", end < size ? json(end) : json(nullptr)}};
}

RtResult<json> deleteAttachment(CallContext& ctx, const Args& args) {
    ThreadRow t = TRY(find_thread(ctx, args));
    std::string id = TRY(args.id(1, "attachmentId", "an attachment id"));
    if (!ctx.store.delete_attachment(t.id, id)) return Err{attachment_not_found(id)};
    return json(nullptr);
}

namespace {

// The model call needs a stream to report to, but compaction uses only the finished text, so the
// partial output is dropped.
class QuietStream final : public ModelStream {
public:
    void text_delta(const std::string&) override {}
    void tool_call_delta(size_t, const std::string&, const std::string&, const std::string&) override {}
};

}  // namespace

// Asks a model to summarise the older part of a thread and appends the result as a message that
// records how far it reaches. The summarised messages are not deleted here. The model is called in
// this method itself, so the answer waits for it.
RtResult<json> compactThread(CallContext& ctx, const Args& args) {
    ThreadRow t = TRY(find_thread(ctx, args));
    if (auto active = ctx.store.active_run(t.id)) return Err{agent_busy(active->id)};
    std::vector<json> all = ctx.store.all_messages(t.id);
    int64_t done = 0;
    std::optional<json> previous;
    // The last summary in the list wins. Its upToSeq marks what is already covered; with no
    // summary, done stays 0 and everything counts as new.
    for (const json& m : all)
        if (m.value("kind", "") == "summary") {
            done = m.value("upToSeq", int64_t{0});
            previous = m;
        }
    // The latest turns stay as they are; what came before them (after an earlier summary) is summarised.
    std::vector<int64_t> turns;
    // A turn starts at a human message, so these are the starting positions of the turns not yet
    // covered by a summary.
    for (const json& m : all)
        if (m.value("role", "") == "human" && m.value("seq", int64_t{0}) > done) turns.push_back(m.value("seq", int64_t{0}));
    json nothing = {{"summarizedMessages", 0}, {"summary", nullptr}};
    // With no more turns than are to be kept there is nothing to summarise, and the model is not
    // called.
    if (turns.size() <= static_cast<size_t>(kKeptTurns)) return nothing;
    // The cut lies just before the first kept turn. If kKeptTurns were 2 and turns began at 1, 5,
    // 9 and 14, the kept part would start at 9 and up_to would be 8.
    int64_t up_to = turns[turns.size() - kKeptTurns] - 1;
    std::vector<json> older;
    // The earlier summary goes in first, so what it covers carries over into the new one. It is
    // not included in count.
    if (previous) older.push_back(*previous);
    int64_t count = 0;
    for (const json& m : all) {
        int64_t seq = m.value("seq", int64_t{0});
        if (seq <= done || seq > up_to || m.value("kind", "") == "summary") continue;
        older.push_back(m);
        ++count;
    }
    // The model is the one given, else that of the thread's latest run, else a default ModelChoice
    // for a thread that has had no run.
    ModelChoice choice;
    const json& given = args.options(1).get("model");
    if (!given.is_null()) {
        choice = TRY(ModelChoice::parse(given));
    } else if (auto latest = ctx.store.latest_run(t.id)) {
        choice = RunRequest::from_stored(ctx.store.run_input(latest->id), latest->model).model;
    }
    auto control = std::make_shared<RunControl>();
    auto model = TRY(ctx.runs.model_for(RunPlace{&ctx.store, ctx.handle.gateway_url}, choice, control));
    QuietStream stream;
    auto turn = model->complete(compaction_request(older, token_budget(choice)), json::array(), stream, control->cancelled);
    if (!turn) return Err{turn.error()};
    // An incomplete or empty summary must not be stored: the next compaction would skip the
    // messages up to its upToSeq and know them only through that text.
    if (turn->cut_off) return Err{network_error("The model's summary was cut off before it ended. Try again.", true)};
    if (turn->text.empty()) return Err{network_error("The model gave no summary", true)};
    ctx.store.append_message(t.id, std::nullopt,
                             {{"id", "summary-" + uuid_v4()},
                              {"role", "system"},
                              {"kind", "summary"},
                              {"content", turn->text},
                              {"upToSeq", up_to},
                              {"createdAt", now_ms()}});
    return json{{"summarizedMessages", count}, {"summary", turn->text}};
}

// Lists AGENTS.md from the top folder and the .md files in the agents folder. A folder that cannot
// be opened or listed adds nothing and causes no error.
RtResult<json> listAgentFiles(CallContext& ctx, const Args& args) {
    std::string q = TRY(args.options(0).text("q")).value_or("");
    json out = json::array();
    auto dir = ConfinedDir::open(ctx.handle.cwd);
    if (!dir) return out;
    std::vector<DirEntry> found;
    if (auto top = dir->list(""); top)
        for (const DirEntry& e : *top)
            if (!e.is_dir && e.path == "AGENTS.md") found.push_back(e);
    if (auto agents = dir->list(".vantorelle/agents"); agents)
        for (const DirEntry& e : *agents)
            if (!e.is_dir && e.path.size() > 3 && e.path.compare(e.path.size() - 3, 3, ".md") == 0) found.push_back(e);
    for (const DirEntry& e : found) {
        size_t slash = e.path.rfind('/');
        std::string name = e.path.substr(slash == std::string::npos ? 0 : slash + 1);
        // Both loops above accept only paths ending in ".md", so there are three characters to
        // cut: "AGENTS.md" gives "AGENTS".
        name = name.substr(0, name.size() - 3);
        // The search text may match the name or the whole path, and upper and lower case differ.
        if (!q.empty() && name.find(q) == std::string::npos && e.path.find(q) == std::string::npos) continue;
        out.push_back({{"name", name}, {"path", e.path}, {"sizeBytes", e.size}});
    }
    return out;
}

}  // namespace vantorelle::runtime::methods
