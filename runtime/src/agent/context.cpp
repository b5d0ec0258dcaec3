/*
 * Builds the message list that one model request carries from a thread's stored records.
 * Context::conversation lays out the system message, the latest summary and the turns after it,
 * answers tool calls that have no stored result, and turns attachments into content parts. It then
 * trims the list to the token budget, and only afterwards swaps image placeholders for data URLs,
 * so images of dropped turns are not read whole. Finished parts and the last request's data URLs
 * stay in the Context for its next call. compaction_request stands apart: it flattens stored
 * records into one text to be summarised.
 */
#include "agent/context.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/base64.h"
#include "base/image_type.h"
#include "base/text.h"

namespace vantorelle::runtime {

namespace {

// Charged for an image whatever its size: three images take 3000 tokens of the budget.
constexpr int64_t kImageTokens = 1000;
constexpr int64_t kDefaultBudget = 100000;
constexpr const char* kRemovedOutput = "[This tool output was left out to fit the model's context.]";
constexpr const char* kCutOffNote = "\n[This answer was cut off before it ended.]";
constexpr const char* kRemovedImages = "[The images of the tool results above were left out to fit the model's context.]";

// A user message that carries the images of the tool results before it (tool messages carry text
// only): it belongs to those results, not to the user's turns.
bool is_tool_images(const json& m) {
    if (m.value("role", "") != "user" || !m.contains("content")) return false;
    const json& c = m["content"];
    // After trim_to_budget has replaced the images, the content is this string and no longer an
    // array. Both forms must match, or the note would pass for the user's latest message.
    if (c.is_string()) return c.get_ref<const std::string&>() == kRemovedImages;
    // Only the first part is looked at, so conversation has to put kToolImagesNote ahead of the
    // images.
    return c.is_array() && !c.empty() && c[0].value("text", "") == kToolImagesNote;
}

bool is_image_mime(const std::string& mime) {
    return mime == "image/png" || mime == "image/jpeg" || mime == "image/gif" || mime == "image/webp";
}

// Outside "text/", the type must match a list entry exactly; one with a parameter, such as
// "application/json; charset=utf-8", does not count as text.
bool is_text_mime(const std::string& mime) {
    static const char* const kTextTypes[] = {"application/json", "application/xml", "application/yaml",
                                             "application/x-yaml", "application/javascript", "application/sql"};
    // Searching backwards from position 0 can only match at the start, which makes this a prefix
    // test.
    if (mime.rfind("text/", 0) == 0) return true;
    return std::find(std::begin(kTextTypes), std::end(kTextTypes), mime) != std::end(kTextTypes);
}

json text_part(std::string text) { return {{"type", "text"}, {"text", std::move(text)}}; }

// Gives 0 for a missing field, a non-integer value or metadata that is not an object; token_budget
// reads 0 as "not set".
int64_t number(const json& metadata, const char* name) {
    if (!metadata.is_object() || !metadata.contains(name) || !metadata[name].is_number_integer()) return 0;
    return metadata[name].get<int64_t>();
}

}  // namespace

// Counts bytes, not characters. The added 1 makes even an empty text cost one token; 10 bytes give
// 10 / 4 + 1 = 3.
int64_t estimate_text_tokens(std::string_view text) { return static_cast<int64_t>(text.size() / 4 + 1); }

int64_t estimate_tokens(const json& messages) {
    int64_t total = 0;
    for (const json& m : messages) {
        // A fixed cost for each message's frame: a message whose content is "hello" counts 4 + (5
        // / 4 + 1) = 6.
        total += 4;
        const json& content = m.contains("content") ? m["content"] : json();
        if (content.is_string()) total += estimate_text_tokens(content.get_ref<const std::string&>());
        if (content.is_array())
            for (const json& part : content) {
                const std::string type = part.value("type", "");
                // Placeholders and finished images cost the same, so the estimate holds although
                // trimming runs before give_images.
                total += type == "image_url" || type == "image_ref" ? kImageTokens
                                                                    : estimate_text_tokens(part.value("text", std::string()));
            }
        // Calls are counted by their serialized JSON, so long arguments weigh on the budget too.
        if (m.contains("tool_calls")) total += estimate_text_tokens(dump_json(m["tool_calls"]));
    }
    return total;
}

// An explicit prompt limit wins over the context length, and the default serves models that state
// neither.
int64_t token_budget(const ModelChoice& model) {
    int64_t prompt = number(model.metadata, "maxPromptTokens");
    if (prompt > 0) return prompt;
    int64_t window = number(model.metadata, "contextLength");
    // Room for the answer is the larger of maxTokens and a fifth of the window. A window of 200000
    // with maxTokens 8000 leaves 200000 - 40000 = 160000; with maxTokens 64000 it leaves 136000.
    // The result never falls below 1000.
    if (window > 0) return std::max<int64_t>(window - std::max<int64_t>(number(model.metadata, "maxTokens"), window / 5), 1000);
    return kDefaultBudget;
}

std::string system_prompt(const ThreadRow& thread, const ConfinedDir* dir) {
    std::string prompt = fmt::format(
        "You are a coding agent working in the folder {}. Use the tools to read, search and change files there and to "
        "run commands. Paths are relative to that folder. Be brief.",
        thread.cwd);
    // Without a folder handle the prompt still names the working folder, but AGENTS.md is not
    // looked for.
    if (!dir) return prompt;
    bool truncated = false;
    auto agents = dir->read_file("AGENTS.md", kMaxAgentsFile, truncated);
    if (!agents || agents->empty() || !is_valid_utf8(*agents)) return prompt;
    prompt += "\n\nThe folder's AGENTS.md holds instructions for you:\n\n" + *agents;
    if (truncated) prompt += fmt::format("\n[AGENTS.md continues beyond its first {} KiB]", kMaxAgentsFile >> 10);
    return prompt;
}

// The store is held by reference and must outlive this object; the thread row is copied.
Context::Context(Store& store, const ThreadRow& thread, ModelChoice model, std::string system_prompt)
    : m_store(store), m_thread(thread), m_model(std::move(model)), m_system(std::move(system_prompt)) {}

// The first bytes of an attachment: enough to tell an image's format by its signature.
constexpr int64_t kSniffBytes = 16;

// Checks the declared type against the first bytes before making a placeholder. The placeholder
// carries the size and the description, so give_images can apply its limit and word its notes
// without going back to the store.
json Context::image_ref(const std::string& id, const std::string& mime, size_t size, std::string_view head,
                        const std::string& what) {
    if (!image_bytes_match(mime, head))
        return text_part(fmt::format("[{} ({}, {} bytes) is not shown: its bytes are not a {} image.]", what, mime, size,
                                     image_format_name(mime)));
    return {{"type", "image_ref"}, {"id", id}, {"mime", mime}, {"bytes", size}, {"what", what}};
}

json Context::attachment_part(const std::string& id) {
    // The cache is keyed by id alone and shared with tool_image_part, so whichever method meets an
    // id first decides its wording. Notes are cached as well: an attachment found missing stays a
    // note for the life of this Context.
    auto cached = m_parts.find(id);
    if (cached != m_parts.end()) return cached->second;
    json part;
    // An image is read whole only when the request gives it (give_images).
    auto head = m_store.attachment_slice(m_thread.id, id, 0, kSniffBytes);
    if (!head) {
        part = text_part("[An attachment of this message is no longer available.]");
    } else {
        std::string name = head->record.value("filename", id);
        std::string mime = head->record.value("mimeType", "application/octet-stream");
        const size_t size = head->record.value("sizeBytes", size_t{0});
        if (is_image_mime(mime)) {
            // Whether the model takes images is settled here, so a placeholder is made only for a
            // model with vision.
            if (m_model.vision())
                part = image_ref(id, mime, size, head->data, "The user's image " + name);
            else
                part = text_part(fmt::format(
                    "[The user attached the image {} ({} bytes). This model does not take images: ask the user to "
                    "describe it if it matters.]",
                    name, size));
        } else if (auto row = is_text_mime(mime) ? m_store.attachment(m_thread.id, id) : std::nullopt;
                   row && is_valid_utf8(row->data)) {
            // The cut at kMaxTextAttachment can fall inside a multi-byte character. The whole text
            // was found valid above, so the loop drops only the bytes of that split character: if
            // a two-byte character starts on the last byte kept, one byte goes.
            std::string text = row->data.substr(0, kMaxTextAttachment);
            while (!text.empty() && !is_valid_utf8(text)) text.pop_back();
            std::string note = row->data.size() > kMaxTextAttachment
                                   ? fmt::format("\n[{} continues beyond its first {} KiB]", name, kMaxTextAttachment >> 10)
                                   : std::string();
            part = text_part(fmt::format("Attached file {}:\n```\n{}\n```{}", name, text, note));
        } else {
            // Also reached by a file of a text type whose data could not be fetched or is not
            // valid UTF-8.
            part = text_part(fmt::format("[The user attached the file {} ({}, {} bytes), which is not text.]", name, mime,
                                         size));
        }
    }
    m_parts.emplace(id, part);
    return part;
}

// Works like attachment_part, but its notes speak of a tool result, and it never puts a file's
// text into the conversation.
json Context::tool_image_part(const std::string& id) {
    auto cached = m_parts.find(id);
    if (cached != m_parts.end()) return cached->second;
    json part;
    auto head = m_store.attachment_slice(m_thread.id, id, 0, kSniffBytes);
    std::string mime = head ? head->record.value("mimeType", "application/octet-stream") : "";
    const size_t size = head ? head->record.value("sizeBytes", size_t{0}) : 0;
    if (!head)
        part = text_part("[An image of this tool result is no longer available.]");
    else if (!m_model.vision() || !is_image_mime(mime))
        part = text_part(fmt::format("[An image of {} bytes ({}) is not shown: this model does not take images.]", size, mime));
    else
        part = image_ref(id, mime, size, head->data, "An image of this tool result");
    m_parts.emplace(id, part);
    return part;
}

// Walks messages and their parts from the end, so the newest images claim the space first. With a
// limit of 10 MiB and images of 6, 5 and 1 MiB from newest to oldest, the first is given, the
// second does not fit, and the third is left out as well although it would fit.
void Context::give_images(json& messages) {
    std::map<std::string, std::string> given;
    size_t total = 0;
    bool full = false;
    for (auto m = messages.rbegin(); m != messages.rend(); ++m) {
        // Plain string contents hold no parts, and that includes the note trim_to_budget puts in
        // place of tool images.
        if (!m->contains("content") || !(*m)["content"].is_array()) continue;
        json& content = (*m)["content"];
        for (auto p = content.rbegin(); p != content.rend(); ++p) {
            if (p->value("type", "") != "image_ref") continue;
            const std::string id = (*p)["id"];
            const std::string mime = (*p)["mime"];
            const std::string what = (*p)["what"];
            const size_t size = (*p)["bytes"];
            // An image too large on its own does not set `full`, so older images may still be
            // given.
            if (size > kMaxRequestImageBytes) {
                *p = text_part(fmt::format("[{} ({}, {} bytes) is not shown: it is larger than the {} MiB the images of "
                                           "one request to the model may take.]",
                                           what, mime, size, kMaxRequestImageBytes >> 20));
                continue;
            }
            if (full || total + size > kMaxRequestImageBytes) {
                // The newest come first: once one no longer fits, the older ones are left out too.
                full = true;
                *p = text_part(fmt::format("[{} ({}, {} bytes) was left out: the images of one request to the model take "
                                           "at most {} MiB, the newest first.]",
                                           what, mime, size, kMaxRequestImageBytes >> 20));
                continue;
            }
            std::string data_url;
            // Looks first at what this request already gave, then at the previous request's URLs,
            // and only then reads and encodes the attachment.
            if (auto again = given.find(id); again != given.end()) {
                data_url = again->second;
            } else if (auto before = m_urls.find(id); before != m_urls.end()) {
                data_url = before->second;
            } else if (auto row = m_store.attachment(m_thread.id, id)) {
                data_url = fmt::format("data:{};base64,{}", mime, base64_encode(row->data));
            } else {
                *p = text_part(fmt::format("[{} is no longer available.]", what));
                continue;
            }
            // Adds the recorded size of the decoded image, not the longer base64 text. An image
            // that appears twice counts twice, since its data URL is sent twice.
            total += size;
            *p = {{"type", "image_url"}, {"image_url", {{"url", data_url}}}};
            given.emplace(id, std::move(data_url));
        }
    }
    // Only what this request gave is kept for the next: at most the budget's worth.
    m_urls = std::move(given);
}

// Returns a plain string when there are no attachments, otherwise an array whose first part is the
// text, even if that is empty.
json Context::user_content(const json& human) {
    std::string text = human.contains("content") && human["content"].is_string() ? human["content"].get<std::string>() : "";
    const json& ids = human.contains("attachmentIds") ? human["attachmentIds"] : json();
    if (!ids.is_array() || ids.empty()) return text;
    json parts = json::array({text_part(text)});
    for (const json& id : ids)
        if (id.is_string()) parts.push_back(attachment_part(id.get<std::string>()));
    return parts;
}

json Context::conversation(const std::vector<json>& stored) {
    // Messages up to the latest summary's `upToSeq` are given as that summary.
    int64_t summarized = 0;
    std::string summary;
    // Goes through the whole list first, because the last summary decides which of the earlier
    // records are skipped below.
    for (const json& m : stored) {
        if (m.is_object() && m.value("kind", "") == "summary") {
            summarized = m.value("upToSeq", int64_t{0});
            summary = m.value("content", "");
        }
    }
    json out = json::array();
    out.push_back({{"role", "system"}, {"content", m_system}});
    if (!summary.empty())
        out.push_back({{"role", "user"}, {"content", "A summary of the conversation so far:\n\n" + summary}});
    // Ids of calls in the latest assistant message still waiting for a result. Chat-completions
    // expects a tool message for each call before the next turn, so this list must be empty when
    // another turn is added.
    std::vector<std::string> open_calls;
    json tool_images = json::array();  // the images of the tool results since the last call
    // Answers the calls left open, then adds the collected images. That order keeps the tool
    // messages directly behind their assistant message. If calls a and b were made and only a has
    // a result, the output is a's result, the "Stopped" text for b, the images, and then the next
    // turn.
    auto close_open_calls = [&] {
        for (const std::string& id : open_calls)
            out.push_back({{"role", "tool"}, {"tool_call_id", id}, {"content", "Stopped before it finished"}});
        open_calls.clear();
        if (tool_images.empty()) return;
        // The note must be the first part: is_tool_images knows the message by it.
        tool_images.insert(tool_images.begin(), text_part(kToolImagesNote));
        out.push_back({{"role", "user"}, {"content", std::move(tool_images)}});
        tool_images = json::array();
    };
    for (const json& m : stored) {
        // Run errors and summaries are not turns; a message the store could not read is nothing the model can use.
        if (!m.is_object() || m.value("kind", "") == "run_error" || m.value("kind", "") == "summary" ||
            m.value("kind", "") == "unreadable")
            continue;
        // A record without `seq` counts as 0 and is skipped even when there is no summary, since
        // `summarized` then is 0 too.
        if (m.value("seq", int64_t{0}) <= summarized) continue;
        std::string role = m.value("role", "");
        if (role == "tool") {
            std::string id = m.value("tool_call_id", "");
            auto it = std::find(open_calls.begin(), open_calls.end(), id);
            // A result that matches no open call is dropped. Erasing the id below means that a
            // second result for the same call is dropped as well.
            if (it == open_calls.end()) continue;
            open_calls.erase(it);
            out.push_back({{"role", "tool"}, {"tool_call_id", id}, {"content", m.value("content", "")}});
            if (m.contains("attachmentIds") && m["attachmentIds"].is_array() && !m["attachmentIds"].empty()) {
                tool_images.push_back(text_part(fmt::format("From {} ({}):", m.value("name", "the tool"), id)));
                for (const json& image : m["attachmentIds"])
                    if (image.is_string()) tool_images.push_back(tool_image_part(image.get<std::string>()));
            }
            // Results leave the other calls open, so several can follow one another; their images
            // wait for the next turn.
            continue;
        }
        close_open_calls();
        if (role == "human") {
            out.push_back({{"role", "user"}, {"content", user_content(m)}});
        } else if (role == "ai") {
            json msg = {{"role", "assistant"}};
            std::string text = m.contains("content") && m["content"].is_string() ? m["content"].get<std::string>() : "";
            if (m.contains("cutOff") && m["cutOff"] == true) text += kCutOffNote;
            // A turn that only calls tools has no text, and its content is then null.
            msg["content"] = text.empty() ? json(nullptr) : json(text);
            if (m.contains("tool_calls") && m["tool_calls"].is_array() && !m["tool_calls"].empty()) {
                json calls = json::array();
                for (const json& c : m["tool_calls"]) {
                    calls.push_back({{"id", c.value("id", "")},
                                     {"type", "function"},
                                     {"function",
                                      {{"name", c.value("name", "")}, {"arguments", dump_json(c.value("args", json::object()))}}}});
                    // Each call given to the model is noted here, so that it gets either its
                    // stored result or the "Stopped" text.
                    open_calls.push_back(c.value("id", ""));
                }
                msg["tool_calls"] = calls;
            }
            out.push_back(msg);
        }
    }
    // The records may end with calls still open or images still waiting, and no later turn would
    // close them.
    close_open_calls();
    // Must come before give_images: the placeholders are small, and images trimmed away here do
    // not use up the request's image bytes.
    trim_to_budget(out, token_budget(m_model));
    give_images(out);
    return out;
}

// Writes the records out as labelled plain text, so calls and results need no pairing here.
// Attachments are not included, and run errors and unreadable records of the agent are passed
// over.
json compaction_request(const std::vector<json>& messages, int64_t budget) {
    constexpr size_t kMaxToolText = 2048;
    std::string text;
    for (const json& m : messages) {
        if (!m.is_object()) continue;
        std::string role = m.value("role", "");
        std::string content = m.contains("content") && m["content"].is_string() ? m["content"].get<std::string>() : "";
        // Tested before the role, so an earlier summary is carried into the new one whatever role
        // its record has.
        if (m.value("kind", "") == "summary") {
            text += "Summary of what came before:\n" + content + "\n\n";
        } else if (role == "human") {
            text += "User: " + content + "\n\n";
        } else if (role == "ai" && m.value("kind", "") != "run_error" && m.value("kind", "") != "unreadable") {
            if (!content.empty()) text += "Agent: " + content + "\n\n";
            if (m.contains("tool_calls") && m["tool_calls"].is_array())
                for (const json& c : m["tool_calls"])
                    text += fmt::format("Agent called {} with {}\n", c.value("name", ""), dump_json(c.value("args", json::object())));
        } else if (role == "tool") {
            // Shortens the output to 2048 bytes, then drops a character split by the cut; the
            // marker below shows that text is missing.
            std::string shown = content.substr(0, kMaxToolText);
            while (!shown.empty() && !is_valid_utf8(shown)) shown.pop_back();
            text += fmt::format("Result of {}: {}{}\n\n", m.value("name", "the tool"), shown,
                                content.size() > kMaxToolText ? " [...]" : "");
        }
    }
    // The oldest part goes first when the whole does not fit the model.
    size_t max_bytes = static_cast<size_t>(std::max<int64_t>(budget - 1000, 1000)) * 4;
    // The limit sets 1000 tokens aside and counts four bytes a token: a budget of 100000 gives
    // 99000 * 4 = 396000 bytes. Small budgets still get 4000 bytes.
    if (text.size() > max_bytes) {
        // The cut may land inside a UTF-8 character. Bytes of the form 10xxxxxx continue a
        // character, so the loop moves forward to the next start; going backwards would exceed the
        // limit.
        size_t cut = text.size() - max_bytes;
        while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) ++cut;
        text = "[the oldest part is left out]\n" + text.substr(cut);
    }
    return json::array({{{"role", "system"}, {"content", kCompactPrompt}},
                        {{"role", "user"}, {"content", "The conversation:\n\n" + text}}});
}

// Works in place and keeps a running total, so the whole list is estimated only once. It does
// nothing when the list already fits.
void trim_to_budget(json& messages, int64_t budget) {
    int64_t total = estimate_tokens(messages);
    if (total <= budget) return;
    // Stays 0 when there is no user message, and then no turns are dropped. Messages carrying tool
    // images are not counted, or the real last question could be dropped.
    size_t last_user = 0;
    for (size_t i = 0; i < messages.size(); ++i)
        if (messages[i].value("role", "") == "user" && !is_tool_images(messages[i])) last_user = i;
    // Tool outputs (their images with them), oldest first, the latest turn's last.
    for (size_t i = 1; i < messages.size() && total > budget; ++i) {
        json& m = messages[i];
        if (is_tool_images(m) && m["content"].is_array()) {
            json removed = {{"role", "user"}, {"content", kRemovedImages}};
            // Takes off only the difference, as the note costs tokens as well; each image removed
            // frees 1000.
            total -= estimate_tokens(json::array({m})) - estimate_tokens(json::array({removed}));
            m["content"] = kRemovedImages;
            continue;
        }
        if (m.value("role", "") != "tool" || !m["content"].is_string()) continue;
        const std::string& content = m["content"].get_ref<const std::string&>();
        // An output replaced by an earlier trim has nothing more to give.
        if (content == kRemovedOutput) continue;
        // `content` refers to the string inside the message, so it has to be counted before the
        // next line overwrites it. An output of 4000 bytes goes from 1001 tokens to the note's 15,
        // which frees 986.
        total -= estimate_text_tokens(content) - estimate_text_tokens(kRemovedOutput);
        m["content"] = kRemovedOutput;
    }
    if (total <= budget) return;
    // Whole turns from the oldest on, up to the last user message; a note says what is missing.
    size_t drop_end = 1;
    // Drops from index 1, keeping the system message. Take system, user, assistant with a call,
    // tool result, user: if dropping the first two turns is enough, the end stands at the tool
    // result, and the loop below moves past it, since a result without its call is not a valid
    // sequence.
    while (drop_end < last_user && total > budget) {
        total -= estimate_tokens(json::array({messages[drop_end]}));
        ++drop_end;
    }
    // A turn is not cut between a tool call and its results.
    while (drop_end < messages.size() && (messages[drop_end].value("role", "") == "tool" || is_tool_images(messages[drop_end])))
        ++drop_end;
    // Nothing could be dropped, so no note is added and the list may stay over the budget.
    if (drop_end <= 1) return;
    size_t dropped = drop_end - 1;
    messages.erase(messages.begin() + 1, messages.begin() + static_cast<std::ptrdiff_t>(drop_end));
    json note = {{"role", "user"},
                 {"content", fmt::format("[{} earlier messages of this conversation were left out to fit the model's "
                                         "context.]",
                                         dropped)}};
    // Goes in right after the system message, where the dropped messages stood.
    messages.insert(messages.begin() + 1, std::move(note));
}

}  // namespace vantorelle::runtime
