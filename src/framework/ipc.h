#pragma once
// The command bridge as commands see it: the call (Invocation), its answer slot (Responder) and
// the per-call ordered streams to the page (Channel). All three may be used from any thread;
// the bridge hands the actual delivery to the main thread.

#include "base/json.h"
#include "base/unique_fd.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace vantorelle::framework {

class WebViewIpc;

// What travels back to the page for one call.
struct Answer {
    enum class Kind { Resolve, ResolveBytes, Reject };
    Kind kind = Kind::Resolve;
    std::string body;  // JSON text, or raw bytes for ResolveBytes
    // ResolveBytes from a file instead of `body`: the first `file_length` bytes of this open
    // regular file, read by whoever delivers them (the web process itself, where it can).
    std::shared_ptr<UniqueFd> file;
    std::uint64_t file_length = 0;
};

// Reads an answer's file into its body (and drops the file); a failed read turns the answer
// into a rejection with the reason.
void read_answer_file(Answer& answer);

// The one answer of a call, handed to `deliver` exactly once: a second answer is ignored, and a
// slot dropped without an answer delivers the rejection "the command ended without an answer".
class AnswerSlot {
public:
    explicit AnswerSlot(std::function<void(Answer)> deliver) : m_deliver(std::move(deliver)) {}
    ~AnswerSlot();
    AnswerSlot(const AnswerSlot&) = delete;
    AnswerSlot& operator=(const AnswerSlot&) = delete;

    bool answered() const { return m_answered.load(); }
    void finish(Answer answer);

private:
    std::atomic<bool> m_answered{false};
    std::function<void(Answer)> m_deliver;
};

// The answer slot of one call. Move-only; the call is answered exactly once: a second answer is
// ignored, and a slot dropped without an answer rejects the call.
class Responder {
public:
    Responder() = default;
    explicit Responder(std::shared_ptr<AnswerSlot> slot);
    Responder(Responder&&) noexcept = default;
    Responder& operator=(Responder&&) noexcept;
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;
    ~Responder();

    void resolve(const json& value);
    void resolve(const ordered_json& value);
    void resolve_bytes(std::string bytes);
    // Bytes answered from an open regular file (its first `length` bytes): they need not pass
    // through this process when the page's web process can read them itself.
    void resolve_file(UniqueFd file, std::uint64_t length);
    void reject(const json& value);
    void reject(const ordered_json& value);
    void reject(const std::string& message) { reject(json(message)); }
    void reject(const char* message) { reject(json(message)); }

    bool answered() const;
    explicit operator bool() const { return static_cast<bool>(m_slot); }

private:
    void finish(Answer answer);
    std::shared_ptr<AnswerSlot> m_slot;
};

// An empty string with room for `size` bytes, for a command that builds a large bytes answer
// (resolve_bytes) in it: appending to it writes memory advised for huge pages (huge_pages.h).
std::string bytes_answer_buffer(std::size_t size);

// A responder whose answer goes to `deliver` (on the thread that answers); an answer from a
// file reaches it read into its body.
Responder make_responder(std::function<void(Answer)> deliver);

// Shared state of one channel: where it delivers and its running message index.
struct ChannelTarget {
    std::weak_ptr<WebViewIpc> webview;
    std::uint64_t generation = 0;  // the page load the channel belongs to
    std::uint32_t id = 0;
    std::atomic<std::uint32_t> next_index{0};
    std::atomic<std::uint64_t> queued_bytes{0};  // sent but not yet handed to the page

    // `bytes` of queued messages went on their way to the page: the drain callback is told when
    // that took the queue below its level.
    void handed_over(std::uint64_t bytes);

    std::mutex drain_lock;
    std::uint64_t drain_below = 0;
    std::function<void()> on_drain;
};

// A per-call ordered stream of messages to the page. Copyable handle; thread-safe.
// Messages to a page that has since been reloaded or closed are dropped.
class Channel {
public:
    Channel() = default;
    explicit Channel(std::shared_ptr<ChannelTarget> target) : m_target(std::move(target)) {}

    bool send(const json& message);
    bool send(const ordered_json& message);
    bool send_bytes(std::string bytes);

    std::uint32_t id() const { return m_target ? m_target->id : 0; }
    // Bytes queued for the page and not yet delivered: the measure producers pace themselves by.
    std::uint64_t queued_bytes() const { return m_target ? m_target->queued_bytes.load() : 0; }
    // Calls `callback` each time the queued bytes fall below `below` from at or above it (on the
    // thread that hands messages to the page, the main thread): a producer that paused at a higher
    // level goes on at once instead of looking again later. One callback per channel; a later
    // call replaces it.
    void when_drained(std::uint64_t below, std::function<void()> callback);
    // False once the page load it belongs to is gone.
    bool alive() const;
    explicit operator bool() const { return static_cast<bool>(m_target); }

private:
    bool send_frame(std::uint8_t kind, std::string payload);
    std::shared_ptr<ChannelTarget> m_target;
};

// One call from the page.
struct Invocation {
    std::string command;
    std::string window_label;
    json args = json::object();          // the JSON argument object (empty for raw calls)
    std::string raw_body;                 // raw request body, for raw calls
    bool raw = false;
    // The raw body passed the command's limit and was not kept; its length (from the request's
    // Content-Length, else what was read before stopping).
    bool raw_body_too_large = false;
    std::uint64_t raw_body_length = 0;
    std::map<std::string, std::string> headers;  // request headers, names in lower case
    // The request headers passed their limit together (kMaxCallHeaderBytes) and none was kept.
    bool headers_too_large = false;
    Responder responder;
    std::shared_ptr<WebViewIpc> webview;  // to resolve channel arguments

    // A channel argument's text form is "__CHANNEL__:<id>".
    std::optional<Channel> channel_from(std::string_view text) const;
};

}  // namespace vantorelle::framework
