/*
 * Checks each message from the page before it reaches a local runtime, and rewrites the parts the
 * host decides. check_runtime_message parses one line, limits the folders it may name and returns
 * the text to send, with the linked folder it used, if one was named. send_runtime_message runs
 * that check under the folder lock, queues the text under the run lock, then takes the folder lock
 * again to record the use. The two locks are taken in turn and never held together, so they impose
 * no lock order.
 */
#include "local_runtime/policy.h"

#include "local_runtime/sidecar.h"
#include "local_runtime/workspace_root.h"
#include "base/json.h"
#include "base/text.h"

#include <mutex>

namespace vantorelle {

namespace {

namespace fs = std::filesystem;
namespace text = runtime_policy_text;

// substr stops at the end of the text, so a shorter text such as "ho" simply compares unequal to
// "host.".
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Canonical forms are compared, so two spellings of one folder can match. An empty library path,
// or a side that has no canonical form, counts as no match.
bool is_library_folder(const fs::path& cwd, const fs::path& library_dir) {
    if (library_dir.empty()) return false;
    auto a = canonical_folder_path(cwd);
    auto b = canonical_folder_path(library_dir);
    return a && b && *a == *b;
}

}  // namespace

Result<CheckedRuntimeMessage, std::string> check_runtime_message(std::string_view line, const RuntimePolicyContext& context,
                                                                 const std::vector<LocalFolder>& linked) {
    // Length and nesting are tested on the raw text, before the parser spends memory or stack on
    // it.
    if (line.size() > kMaxRuntimeLine) return Err{std::string(text::kTooLarge)};
    if (!json_nesting_within(line, kMaxRuntimeMessageDepth)) return Err{std::string(text::kTooDeep)};
    json value = parse_json(line);
    if (value.is_discarded()) return Err{std::string(text::kNotJson)};
    if (!value.is_object()) return Err{std::string(text::kNoType)};
    auto t_it = value.find("t");
    if (t_it == value.end() || !t_it->is_string() || t_it->get_ref<const std::string&>().empty())
        return Err{std::string(text::kNoType)};
    const std::string t = t_it->get<std::string>();
    // Types beginning with "host." are refused, so the page cannot pass one on to the runtime.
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
        // The library folder may be opened without being linked. It leaves used_folder empty, so
        // no linked folder is marked as used for it.
        if (!is_library_folder(folder, context.library_dir)) {
            if (!is_inside_linked_folder(linked, folder)) return Err{std::string(text::kFolderNotAllowed)};
            checked.used_folder = folder;
        }
        // Whatever the page sent for these fields is dropped or overwritten: the gateway and the
        // store path come from the context alone.
        local->erase("auth");
        (*local)["gatewayUrl"] = context.gateway_origin;
        (*local)["platform"] = "Desktop";
        (*local)["store"] = json{{"kind", "sqlite"}, {"path", lossy_path_text(context.agent_db)}};
    } else if (t == "call") {
        auto method = value.find("method");
        if (method != value.end() && method->is_string() && method->get_ref<const std::string&>() == "createThread") {
            // The pointer reads the cwd of the workspace in the first argument. Unlike "open",
            // createThread does not accept the library folder unless it is linked; other methods
            // pass without a folder check.
            static const json::json_pointer kCwd("/args/0/workspace/cwd");
            const json* cwd = nullptr;
            // contains() with a pointer through a non-container throws in this library version.
            try {
                if (value.contains(kCwd)) cwd = &value.at(kCwd);
            } catch (const json::exception&) {
                cwd = nullptr;
            }
            if (!cwd || !cwd->is_string()) return Err{std::string(text::kThreadWithoutFolder)};
            fs::path folder(cwd->get<std::string>());
            if (!is_inside_linked_folder(linked, folder)) return Err{std::string(text::kFolderNotAllowed)};
            checked.used_folder = folder;
        }
    }
    // The text is written from the parsed value, not copied from the line, so the runtime receives
    // what was checked, including the overwritten fields.
    checked.text = dump_json(value);
    return checked;
}

Result<void, std::string> send_runtime_message(const RunRegistry& runs, const LocalFolderSet& folders,
                                               const RuntimePolicyContext& context, const std::string& id,
                                               std::string_view line) {
    CheckedRuntimeMessage checked;
    {
        std::lock_guard lock(folders->lock);
        auto result = check_runtime_message(line, context, folders->folders);
        if (!result) return Err{std::move(result).error()};
        checked = std::move(result).value();
    }
    {
        std::lock_guard lock(runs->lock);
        auto it = runs->runs.find(id);
        if (it == runs->runs.end()) return Err{std::string(text::kNotRunning)};
        // The registry stores the base class, which has no push; an entry of another kind is
        // reported as not running.
        auto session = std::dynamic_pointer_cast<Sidecar>(it->second);
        if (!session) return Err{std::string(text::kNotRunning)};
        if (session->push(std::move(checked.text)) != Sidecar::Push::Queued) return Err{std::string(text::kStopped)};
    }
    // Use is recorded only once the message is queued, so a rejected or undelivered one does not
    // change the order of recent folders.
    if (checked.used_folder) {
        std::lock_guard lock(folders->lock);
        mark_folder_used(*folders, *checked.used_folder);
    }
    return {};
}

}  // namespace vantorelle
