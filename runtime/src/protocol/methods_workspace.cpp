// The thread's folder and files: changes, attachments, agent files, compaction.

#include <fmt/format.h>

#include "base/base64.h"
#include "protocol/method_impl.h"
#include "protocol/server.h"
#include "tools/confined_dir.h"
#include "tools/git_changes.h"

namespace vantorelle::runtime::methods {

namespace {

constexpr size_t kMaxAttachment = 20 * 1024 * 1024;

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
    if (data.get_ref<const std::string&>().size() > kMaxAttachment / 3 * 4 + 4)
        return Err{invalid_input("The attachment is larger than 20 MiB", "data")};
    auto bytes = base64_decode(data.get<std::string>());
    if (!bytes) return Err{invalid_input("data is not base64", "data")};
    std::string mime = TRY(o.text("mimeType")).value_or("");
    if (mime.empty()) mime = "application/octet-stream";
    return ctx.store.add_attachment(t.id, *filename, mime, *bytes);
}

RtResult<json> getAttachmentContent(CallContext& ctx, const Args& args) {
    ThreadRow t = TRY(find_thread(ctx, args));
    std::string id = TRY(args.id(1, "attachmentId", "an attachment id"));
    auto row = ctx.store.attachment(t.id, id);
    if (!row) return Err{attachment_not_found(id)};
    return json{{"attachment", row->record}, {"data", base64_encode(row->data)}};
}

RtResult<json> deleteAttachment(CallContext& ctx, const Args& args) {
    ThreadRow t = TRY(find_thread(ctx, args));
    std::string id = TRY(args.id(1, "attachmentId", "an attachment id"));
    if (!ctx.store.delete_attachment(t.id, id)) return Err{attachment_not_found(id)};
    return json(nullptr);
}

RtResult<json> compactThread(CallContext&, const Args&) {
    return Err{unsupported_operation("compact", "this local runtime keeps whole transcripts")};
}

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
        name = name.substr(0, name.size() - 3);
        if (!q.empty() && name.find(q) == std::string::npos && e.path.find(q) == std::string::npos) continue;
        out.push_back({{"name", name}, {"path", e.path}, {"sizeBytes", e.size}});
    }
    return out;
}

}  // namespace vantorelle::runtime::methods
