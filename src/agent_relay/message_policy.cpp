/*
 * Parses one line of JSON from the page, refuses it or rewrites it, and hands the rewritten text
 * to a runtime session. check_runtime_message decides without touching a session;
 * deliver_runtime_message runs it, pushes the text and only then marks the folder used. The two
 * send functions look the session up under the registry's lock, release it, and run that same
 * delivery, one on the calling thread and one through the session's ordered work. gateway_origin
 * stands apart and reduces a URL to its origin.
 */
#include "agent_relay/message_policy.h"

#include "agent_relay/runtime_relay.h"
#include "base/json.h"
#include "base/url.h"
#include "base/path.h"
#include "base/text.h"

#include <array>
#include <mutex>

namespace vantorelle {

namespace {

namespace fs = std::filesystem;
namespace text = runtime_policy_text;

// substr cuts the count to what is there, so a text shorter than the prefix compares unequal: "ho"
// does not start with "host.".
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Both sides are compared in canonical form, so "library/." matches "library", and a path that
// cannot be resolved matches nothing. The empty check comes first so that an unset library folder
// cannot match an empty cwd.
bool is_library_folder(const fs::path& cwd, const fs::path& library_dir) {
    if (library_dir.empty()) return false;
    auto a = canonical_path(cwd);
    auto b = canonical_path(library_dir);
    return a && b && *a == *b;
}

}  // namespace

Result<CheckedRuntimeMessage, std::string> check_runtime_message(std::string_view line, const RuntimePolicyContext& context,
                                                                 const LinkedFolders& linked) {
    auto parsed = parse_json_bounded(line, JsonLimits{kMaxRuntimeMessageDepth, kMaxRuntimeLine});
    if (!parsed) {
        switch (parsed.error()) {
            case JsonFault::too_long: return Err{std::string(text::kTooLarge)};
            case JsonFault::too_deep: return Err{std::string(text::kTooDeep)};
            case JsonFault::not_json: return Err{std::string(text::kNotJson)};
        }
    }
    json value = std::move(parsed).value();
    // An array or a string is valid JSON but carries no type, so it gets the same answer as a
    // missing "t".
    if (!value.is_object()) return Err{std::string(text::kNoType)};
    auto t_it = value.find("t");
    if (t_it == value.end() || !t_it->is_string() || t_it->get_ref<const std::string&>().empty())
        return Err{std::string(text::kNoType)};
    const std::string t = t_it->get<std::string>();
    if (starts_with(t, "host.")) return Err{std::string(text::kHostType)};

    CheckedRuntimeMessage checked;
    if (t == "open") {
        auto init = value.find("init");
        if (init == value.end() || !init->is_object()) return Err{std::string(text::kOpenWithoutLocal)};
        auto local = init->find("local");
        if (local == init->end() || !local->is_object()) return Err{std::string(text::kOpenWithoutLocal)};
        auto cwd = local->find("cwd");
        if (cwd == local->end() || !cwd->is_string()) return Err{std::string(text::kOpenWithoutFolder)};
        fs::path folder(cwd->get<std::string>());
        // The library folder needs no link and leaves used_folder empty. Another folder must be in
        // the linked set, and is kept as the page spelled it, not in canonical form.
        if (!is_library_folder(folder, context.library_dir)) {
            if (!linked.contains(folder)) return Err{std::string(text::kFolderNotAllowed)};
            checked.used_folder = folder;
        }
        // Only these members of local are touched: the page's values for them are dropped or
        // overwritten, while its cwd and others such as "model" go through as sent.
        local->erase("auth");
        (*local)["gatewayUrl"] = context.gateway_origin;
        (*local)["platform"] = "Desktop";
        (*local)["store"] = json{{"kind", "sqlite"}, {"path", lossy_path_text(context.agent_db)}};
    } else if (t == "call") {
        // Only createThread has its folder checked here. Other methods, and a method that is not a
        // string, pass with their content unchanged.
        auto method = value.find("method");
        if (method != value.end() && method->is_string() && method->get_ref<const std::string&>() == "createThread") {
            static const json::json_pointer kCwd("/args/0/workspace/cwd");
            const json* cwd = nullptr;
            // contains() with a pointer through a non-container throws in this library version.
            try {
                if (value.contains(kCwd)) cwd = &value.at(kCwd);
            } catch (const json::exception&) {
                // A throw counts as a missing folder, so "args":"x" is answered with
                // kThreadWithoutFolder.
                cwd = nullptr;
            }
            if (!cwd || !cwd->is_string()) return Err{std::string(text::kThreadWithoutFolder)};
            fs::path folder(cwd->get<std::string>());
            // Unlike "open", this has no exception for the library folder: it is refused here
            // unless it is linked as well.
            if (!linked.contains(folder)) return Err{std::string(text::kFolderNotAllowed)};
            checked.used_folder = folder;
        }
    }
    // What the runtime reads is the text written here, which can be longer than the line read
    // ("open" gains members, 1e9 is written 1000000000.0): the runtime's reader would drop a
    // line over its limit unanswered, so it is refused here, where the page hears of it.
    checked.text = dump_json(value);
    // A text of exactly kMaxRuntimeLine bytes still passes. The newline that the relay adds when
    // writing is not counted.
    if (checked.text.size() > kMaxRuntimeLine) return Err{std::string(text::kTooLarge)};
    if (!json_nesting_within(checked.text, kMaxRuntimeMessageDepth)) return Err{std::string(text::kTooDeep)};
    return checked;
}

namespace {

// The shared pointer keeps the session alive for the caller even if stop_local_run removes it
// right after the lock is released. An entry that is not a RuntimeRelay gives null, the same as an
// unknown id.
std::shared_ptr<RuntimeRelay> find_session(const RunRegistry& runs, const std::string& id) {
    std::lock_guard lock(runs->lock);
    auto it = runs->runs.find(id);
    if (it == runs->runs.end()) return nullptr;
    return std::dynamic_pointer_cast<RuntimeRelay>(it->second);
}

// The answer for a line to an id with no session: the policy speaks first, so a line it refuses
// is told why whether or not a runtime runs; a line it accepts has nowhere to go.
Result<void, std::string> refuse_without_session(const LinkedFolders& folders, const RuntimePolicyContext& context,
                                                 std::string_view line) {
    // Only the verdict matters here: the rewritten text is dropped and no folder is marked used.
    TRY_VOID(check_runtime_message(line, context, folders));
    return Err{std::string(text::kNotRunning)};
}

}  // namespace

Result<void, std::string> deliver_runtime_message(RuntimeRelay& session, LinkedFolders& folders,
                                                  const RuntimePolicyContext& context, std::string_view line) {
    CheckedRuntimeMessage checked = TRY(check_runtime_message(line, context, folders));
    // The session can stop between the check and the push. The folder is then left unmarked, since
    // nothing ran in it for this line.
    if (session.push(std::move(checked.text)) != RuntimeRelay::Push::Queued) return Err{std::string(text::kStopped)};
    if (checked.used_folder) folders.mark_used(*checked.used_folder);
    return {};
}

Result<void, std::string> send_runtime_message(const RunRegistry& runs, LinkedFolders& folders,
                                               const RuntimePolicyContext& context, const std::string& id,
                                               std::string_view line) {
    auto session = find_session(runs, id);
    if (!session) return refuse_without_session(folders, context, line);
    return deliver_runtime_message(*session, folders, context, line);
}

void send_runtime_message_in_order(const RunRegistry& runs, std::shared_ptr<LinkedFolders> folders,
                                   RuntimePolicyContext context, const std::string& id, std::string line,
                                   std::function<void(Result<void, std::string>)> done) {
    // The line is bound to the session registered at this moment; a later change of the registry
    // entry does not redirect it.
    auto session = find_session(runs, id);
    if (!session) return done(refuse_without_session(*folders, context, line));
    // Taken before the capture below moves session away. The posted work owns the session, the
    // folders, the context and the line, because it can run after this function has returned and
    // the caller's references are gone.
    RuntimeRelay* target = session.get();
    target->post_in_order([session = std::move(session), folders = std::move(folders), context = std::move(context),
                           line = std::move(line), done = std::move(done)] {
        done(deliver_runtime_message(*session, *folders, context, line));
    });
}

std::string gateway_origin(std::string_view api_base_url) {
    auto url = parse_url(api_base_url);
    if (!url) return "";
    static constexpr std::array<std::string_view, 5> kTupleOrigin{"http", "https", "ws", "wss", "ftp"};
    bool tuple = false;
    for (auto s : kTupleOrigin) tuple = tuple || url->scheme == s;
    if (!tuple || url->host.empty()) return "null";
    std::string origin = url->scheme + "://" + url->host;
    if (!url->port.empty()) origin += ":" + url->port;
    return origin;
}

}  // namespace vantorelle
