/*
 * Builds the JSON that clients see from stored rows and messages. A thread's status is not read
 * from its row but worked out from its active and latest runs. Stored messages are turned into
 * transcript entries in order, with each tool result merged back into the call that an earlier
 * entry already shows. Two helpers cut text to a byte limit, one for a single string and one for a
 * whole JSON value.
 */
#include "protocol/records.h"

#include "base/random.h"
#include "store/clock.h"

namespace vantorelle::runtime {

namespace {
json iso_or_null(const std::optional<int64_t>& ms) { return ms ? json(iso_time(*ms)) : json(nullptr); }
}  // namespace

json run_info(const RunRow& r) {
    json error = nullptr;
    if (r.error_message) error = {{"message", *r.error_message}, {"retryable", r.error_retryable}};
    return {{"id", r.id},
            {"threadId", r.thread_id},
            {"runtime", "local"},
            {"status", to_text(r.status)},
            {"model", r.model},
            {"createdAt", iso_time(r.created_at)},
            {"completedAt", iso_or_null(r.completed_at)},
            {"error", error},
            {"prs", json::array()}};
}

namespace {
// The active run decides first: Interrupted if it waits, otherwise Busy. Only without one does a
// failed latest run make the thread an Error, so starting a new run hides an old failure. The
// caller passes the active run in, which lets thread_info take status and activeRunId from the
// same read.
ThreadStatus derive_status(Store& store, const ThreadRow& t, const std::optional<RunRow>& active) {
    if (active) return active->status == RunStatus::Interrupted ? ThreadStatus::Interrupted : ThreadStatus::Busy;
    if (auto latest = store.latest_run(t.id); latest && latest->status == RunStatus::Failed) return ThreadStatus::Error;
    return ThreadStatus::Idle;
}
}  // namespace

ThreadStatus thread_status(Store& store, const ThreadRow& t) { return derive_status(store, t, store.active_run(t.id)); }

json thread_info(Store& store, const ThreadRow& t) {
    auto active = store.active_run(t.id);
    ThreadStatus status = derive_status(store, t, active);
    json info = {{"id", t.id},
                 {"runtime", "local"},
                 {"title", t.title.empty() ? json(nullptr) : json(t.title)},
                 {"status", to_text(status)},
                 {"workspace", {{"cwd", t.cwd}}},
                 {"createdAt", iso_time(t.created_at)},
                 {"updatedAt", iso_time(t.updated_at)},
                 {"activeRunId", active ? json(active->id) : json(nullptr)}};
    // These two keys appear only when true; a reader must take a missing key as false.
    if (t.pinned) info["pinned"] = true;
    if (t.archived) info["archived"] = true;
    return info;
}

// Works in one pass and relies on the input being in order, since a tool result is matched only
// against entries already in `out`.
json to_ui_messages(const std::vector<json>& stored) {
    json out = json::array();
    for (const json& m : stored) {
        if (!m.is_object()) continue;
        std::string role = m.value("role", "ai");
        if (role == "tool") {
            std::string call_id = m.value("tool_call_id", "");
            // Searches backwards to the nearest "ai" entry and no further. With calls c1 and c2 in
            // that entry, a result for c2 changes only c2's part: its state becomes "completed",
            // the stop message goes and the output is added. A result that matches no call there
            // is dropped, as it has no entry of its own.
            for (auto it = out.rbegin(); it != out.rend(); ++it) {
                if ((*it)["role"] != "ai") continue;
                for (json& part : (*it)["parts"]) {
                    if (part["type"] == "tool-invocation" && part["toolCallId"] == call_id) {
                        part["state"] = "completed";
                        part.erase("message");
                        part["output"] = m.value("content", "");
                    }
                }
                break;
            }
            continue;
        }
        // A message stored without an id gets a random one, so its id differs from one call to the
        // next.
        json ui = {{"id", m.value("id", "msg-" + uuid_v4())},
                   {"role", role == "human" ? "human" : role == "system" ? "system" : "ai"},
                   {"parts", json::array()},
                   {"createdAt", m.value("createdAt", int64_t{0})}};
        if (m.contains("run_id")) ui["runId"] = m["run_id"];
        if (m.contains("seq")) ui["seq"] = m["seq"];
        if (m.contains("attachmentIds")) ui["attachmentIds"] = m["attachmentIds"];
        if (m.contains("attachments")) ui["attachments"] = m["attachments"];
        const json& content = m.contains("content") ? m["content"] : json();
        if (content.is_string() && !content.get<std::string>().empty()) {
            ui["parts"].push_back({{"type", "text"}, {"text", content}});
        } else if (content.is_array()) {
            // In list content only the error parts are shown; other kinds of part add nothing.
            for (const json& c : content) {
                if (c.is_object() && c.value("type", "") == "error")
                    ui["parts"].push_back({{"type", "error"},
                                           {"message", c.value("message", "An error occurred")},
                                           {"code", c.value("code", "")},
                                           {"retryable", c.value("retryable", false)}});
            }
        }
        if (m.contains("tool_calls") && m["tool_calls"].is_array()) {
            // Each call starts out as stopped and is corrected when its result turns up later in
            // the loop. A call whose result never comes therefore needs no second pass.
            for (const json& c : m["tool_calls"])
                ui["parts"].push_back({{"type", "tool-invocation"},
                                       {"toolCallId", c.value("id", "")},
                                       {"toolName", c.value("name", "")},
                                       {"input", c.value("args", json::object())},
                                       {"state", "error"},
                                       {"message", "Stopped before it finished"}});
        }
        out.push_back(ui);
    }
    return out;
}

json capabilities() {
    return {{"runtime", "local"},
            {"operations", {"cancel", "respond", "retry", "gitDiff", "watchThread", "attachments", "backgroundTasks",
                            "compact", "mcp", "mcpSignIn", "mcpSecrets"}},
            {"unsupportedReasons",
             {{"createPr", "this local runtime publishes no pull requests"},
              {"submitPrMetadata", "this local runtime publishes no pull requests"}}},
            {"protocolVersion", "1.14.0"}};
}

// Bytes of the form 10xxxxxx continue a UTF-8 character, so the cut moves back until it stands
// before a first byte. For "aé" (61 C3 A9) and max 2, position 2 is a continuation byte, the cut
// moves to 1 and "a" is returned.
std::string utf8_prefix(const std::string& text, size_t max) {
    if (text.size() <= max) return text;
    size_t cut = max;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return text.substr(0, cut);
}

// Each round halves the longest string value and measures the JSON again. It is a best effort:
// after 64 rounds, or once no long string is left, the value can still be larger than max. Object
// keys and numbers are not shortened.
void shrink_to_fit(json& value, size_t max) {
    for (int round = 0; round < 64 && dump_json(value).size() > max; ++round) {
        std::string* longest = nullptr;
        std::vector<json*> stack{&value};
        while (!stack.empty()) {
            json* v = stack.back();
            stack.pop_back();
            if (v->is_string()) {
                auto& s = v->get_ref<std::string&>();
                if (!longest || s.size() > longest->size()) longest = &s;
            } else if (v->is_structured()) {
                for (auto& item : *v) stack.push_back(&item);
            }
        }
        // The marker takes 14 bytes, so cutting pays off only for longer texts: 1000 bytes become
        // about 514, 64 become 46, but very short texts would grow.
        if (!longest || longest->size() < 64) return;
        *longest = utf8_prefix(*longest, longest->size() / 2) + "…[truncated]";
    }
}

json envelope(int64_t seq, const std::string& method, const json& params) {
    return {{"type", "event"}, {"seq", seq}, {"method", method}, {"params", params}};
}

}  // namespace vantorelle::runtime
