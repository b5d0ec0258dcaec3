#pragma once
// The conversation the model is given each turn: the system prompt (with the folder's AGENTS.md
// when it has one), the thread's stored messages after its latest summary, the attachments and
// images of the user's messages as content parts, the images of tool results (kept as
// attachments of their tool messages) in a user message after those results, since tool messages
// carry text only; all trimmed to the model's token budget: the oldest tool outputs (and their
// images) go first, then the oldest turns. The images of one request together take at most
// kMaxRequestImageBytes, the newest first, and an image whose bytes are not of its declared type
// is a note.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "agent/run_request.h"
#include "store/store.h"
#include "tools/confined_dir.h"

namespace vantorelle::runtime {

// How much of AGENTS.md the model is given.
inline constexpr size_t kMaxAgentsFile = 64 * 1024;
// A text attachment is given to the model up to this size.
inline constexpr size_t kMaxTextAttachment = 256 * 1024;
// The decoded bytes the images of one model request take together at most. The newest are kept;
// an older one that no longer fits is left out, with a note in its place, and so are all older
// than it; an image larger than this on its own is a note.
inline constexpr size_t kMaxRequestImageBytes = 10 * 1024 * 1024;
// The first text of the user message that carries tool results' images.
inline constexpr const char* kToolImagesNote = "[The images of the tool results above, which tool messages cannot carry:]";

// A rough count of the tokens of a text: four bytes a token.
int64_t estimate_text_tokens(std::string_view text);
// The same for a chat-completions message list; an image counts as a fixed number of tokens.
int64_t estimate_tokens(const json& messages);

// The token budget of the conversation for a model, from its metadata.
int64_t token_budget(const ModelChoice& model);

// The system prompt of a thread: what the agent is and where it works, and AGENTS.md.
std::string system_prompt(const ThreadRow& thread, const ConfinedDir* dir);

class Context {
public:
    Context(Store& store, const ThreadRow& thread, ModelChoice model, std::string system_prompt);

    // The chat-completions messages for the thread's stored messages.
    json conversation(const std::vector<json>& stored);

private:
    json user_content(const json& human);
    json attachment_part(const std::string& id);
    json tool_image_part(const std::string& id);
    // An image part to be given when it fits the request's images (an "image_ref" part, which
    // never leaves this class), or the note that stands for it.
    json image_ref(const std::string& id, const std::string& mime, size_t size, std::string_view head,
                   const std::string& what);
    // Turns every "image_ref" part into the image (a data URL) or into a note, the newest first,
    // within kMaxRequestImageBytes.
    void give_images(json& messages);

    Store& m_store;
    ThreadRow m_thread;
    ModelChoice m_model;
    std::string m_system;
    std::map<std::string, json> m_parts;  // attachment id -> content part (a user's or a tool's), read once per run
    std::map<std::string, std::string> m_urls;  // attachment id -> data URL, of the images the last request gave
};

// The instruction of a compaction request; the gateway sees it as the system message.
inline constexpr const char* kCompactPrompt =
    "Summarize the conversation below for the coding agent that continues it: the user's goals, what was done and "
    "decided, the files changed, and what is still open. Be concise and keep exact names, paths and commands.";

// The turns `compact_thread` leaves as they are: the latest user messages and what followed them.
inline constexpr int kKeptTurns = 2;

// The model request that summarises `messages` (stored records, oldest first).
json compaction_request(const std::vector<json>& messages, int64_t budget);

// Trims `messages` (system first) to `budget` tokens: tool outputs from the oldest on are replaced
// by a note, then whole turns from the oldest on are left out; the last user message and what
// follows it stay.
void trim_to_budget(json& messages, int64_t budget);

}  // namespace vantorelle::runtime
