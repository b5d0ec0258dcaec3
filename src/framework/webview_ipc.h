#pragma once
// The bridge's state for one web view: the current page load (its generation and key), the
// queue of messages for the page, how they reach it (the page's pending poll, or the web process
// extension once the page opened it), and its event listeners.
//
// With the extension, bulk bytes (channel batches past a message's size, bytes answers) travel
// through one shared region per load, split into slots that the host fills and the extension
// reads; a slot is filled again once the message naming it is acknowledged. Its pages stay in
// place between uses, which a fresh memory file per transfer cannot give (on both sides every
// page of a fresh file is a page fault, and for large transfers those dominate). A large answer
// goes as a run of pieces, slot by slot, into the one array the extension allocates for it, so
// that filling the next slot overlaps the web process copying the last.

#include "framework/ipc.h"

#include <array>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

typedef struct _JSCContext JSCContext;
typedef struct _WebKitScriptMessageReply WebKitScriptMessageReply;
typedef struct _WebKitURISchemeRequest WebKitURISchemeRequest;
typedef struct _WebKitUserMessage WebKitUserMessage;
typedef struct _WebKitWebView WebKitWebView;

namespace vantorelle::framework {

enum class FrameKind : std::uint8_t { Json = 0, Bytes = 1 };

// Times of one stage of the deliveries to the web process extension, over all deliveries.
struct StageTimes {
    std::uint64_t count = 0;
    double total_ms = 0;
    double max_ms = 0;
    void add(double ms);
};

// How this view's bytes travelled through the extension (since the view was made): what went,
// and the time of each stage, from the host's clock and the extension's (they share the
// monotonic clock). For benchmarks and diagnostics.
struct DeliveryStats {
    // Channel batches.
    std::uint64_t batches = 0;
    std::uint64_t batch_frames = 0;
    std::uint64_t batch_bytes = 0;
    std::uint64_t batches_inline = 0;  // inside the message
    std::uint64_t batches_in_ring = 0;
    std::uint64_t batches_in_files = 0;  // a memory file of their own
    std::uint64_t flushes_held = 0;      // a flush found every batch it may send in flight
    StageTimes batch_prepare;            // host: frames copied into the message or shared memory
    StageTimes batch_message;            // sent → the extension has it
    StageTimes batch_array;              // extension: the page's ArrayBuffer allocated
    StageTimes batch_copy;               // extension: the bytes copied into it
    StageTimes batch_page;               // the page's own handling (the channels' callbacks)
    StageTimes batch_reply;              // the extension done → the host has the acknowledgement
    StageTimes batch_round_trip;         // sent → acknowledged
    // Bytes answers.
    std::uint64_t answers = 0;
    std::uint64_t answer_bytes = 0;
    std::uint64_t answer_pieces = 0;
    std::uint64_t answers_in_files = 0;  // a memory file or the command's own file, not the ring
    StageTimes answer_prepare;           // host: a piece copied into shared memory (or the file made)
    StageTimes answer_message;           // sent → the extension has it
    StageTimes answer_array;             // extension: the page's array allocated (when the page asked
                                         // for the answer, or with its first piece or its file)
    StageTimes answer_copy;              // extension: a piece copied into it
    StageTimes answer_reply;             // the extension done → the host has the acknowledgement
    StageTimes answer_transfer;          // an answer shared → its last piece acknowledged
};

// The figures as JSON: counts by name, each stage as {"count", "total_ms", "max_ms"}.
ordered_json to_json(const DeliveryStats& stats);

class WebViewIpc : public std::enable_shared_from_this<WebViewIpc> {
public:
    WebViewIpc(std::string label, WebKitWebView* view);
    ~WebViewIpc();

    const std::string& label() const { return m_label; }
    WebKitWebView* view() const { return m_view; }

    // Main thread. A new page load: new generation and key; queued messages, the pending poll,
    // channels and listeners of the old page are dropped.
    void begin_load();
    std::string key() const;
    std::uint64_t generation() const;

    // Main thread. The page's poll for messages; answered at once when messages are queued.
    void handle_poll(WebKitURISchemeRequest* request);

    // Main thread. The web process extension asks, for the page's top frame, to receive this
    // load's channel frames; true when `key` is the current load's key. From then on frames go
    // to the extension in batches instead of answering polls.
    bool open_extension(std::string_view key);
    bool extension_open() const;

    // Main thread. Hands bytes to the extension of the current load (through the load's shared
    // region, else a sealed memory file); the page takes them by the returned reference. Nullopt
    // when the extension is not open for this load or the bytes cannot be shared (the caller then
    // sends them another way; `bytes` is left as it was).
    std::optional<std::uint64_t> share_bytes(std::string& bytes);
    // The same for the first `length` bytes of an open regular file (a duplicate of its
    // descriptor travels; the extension reads rather than maps it).
    std::optional<std::uint64_t> share_file(const UniqueFd& file, std::uint64_t length);

    // Any thread. Queues one channel message for the page.
    bool enqueue(const std::shared_ptr<ChannelTarget>& target, FrameKind kind, std::string payload);

    // The channel with the page's id in the current load; the same id gives the same channel.
    Channel channel(std::uint32_t id);

    // Event listeners of the current load.
    std::uint32_t add_listener(std::string event, Channel channel);
    void remove_listener(std::string_view event, std::uint32_t id);
    void emit(std::string_view event, const ordered_json& payload);

    // Main thread. A bytes answer to a call that came by the message handler waits here until the
    // page collects it by the custom scheme with the returned ticket (0: the view is gone). What the
    // page has not collected is dropped with its load.
    std::uint64_t hold_bytes(std::string bytes);
    std::optional<std::string> take_bytes(std::uint64_t ticket);

    // Main thread. The web view is going away: nothing more is delivered.
    void detach();

    DeliveryStats delivery_stats() const;

    // For tests: loads that open the extension from now on get no shared region, as when its
    // memory file cannot be made, sealed or mapped; bulk bytes then go in memory files of their own.
    void refuse_shared_region(bool refuse);

    // Largest batch handed to one poll answer or extension message (at least one message always
    // goes).
    static constexpr std::size_t kMaxBatchBytes = 8 * 1024 * 1024;
    // Batches sent to the extension and not yet acknowledged: enough to keep the page busy while
    // the next one is prepared, few enough to keep memory bounded.
    static constexpr int kMaxBatchesInFlight = 4;
    // Smaller batches for the extension than for the poll: the host fills the next one while the
    // page copies the last. Without the shared region (it could not be made) batches of up to
    // this size go in memory files of their own.
    static constexpr std::size_t kMaxExtensionBatchBytes = 2 * 1024 * 1024;
    // Batches up to this size travel inside the message; larger ones in a slot of the shared
    // region (or a memory file of their own: a frame larger than a slot).
    static constexpr std::size_t kInlineBatchBytes = 64 * 1024;
    // The shared region of a load: slots, each one batch or one piece of an answer.
    static constexpr std::size_t kRingSlotBytes = 1024 * 1024;
    static constexpr std::uint32_t kRingSlots = 8;
    // Slots that answers' pieces may hold at once, so that channel batches always find one soon.
    static constexpr std::uint32_t kMaxAnswerSlots = 6;

private:
    struct Frame {
        std::shared_ptr<ChannelTarget> target;
        std::uint32_t index;
        FrameKind kind;
        std::string payload;
    };
    struct Listener {
        std::string event;
        std::uint32_t id;
        Channel channel;
    };

    struct Ring;
    struct SharedAnswer {
        std::uint64_t ref;
        std::string bytes;
        std::size_t next = 0;  // the first byte not yet in a slot
        std::int64_t shared_us = 0;
    };
    struct Sent;

    void schedule_flush_locked();
    void flush();
    void flush_poll();
    bool flush_one_to_extension();
    void push_batch(std::vector<Frame> batch, std::shared_ptr<Ring> ring, int slot, const std::string& key,
                    std::uint64_t generation);
    void push_piece(SharedAnswer& answer, std::size_t length, std::shared_ptr<Ring> ring, int slot,
                    const std::string& key, std::uint64_t generation);
    void send_to_extension(WebKitUserMessage* message, std::unique_ptr<Sent> sent);
    void delivered(const Sent& sent, bool done, const std::array<std::int64_t, 4>& times);
    void open_ring_locked();
    void ring_opened(std::uint64_t generation, const std::shared_ptr<Ring>& ring, bool mapped);
    std::optional<std::uint64_t> share(UniqueFd file, std::uint64_t length);
    void finish_poll_empty_locked();

    std::string m_label;
    WebKitWebView* m_view;

    mutable std::mutex m_mutex;
    std::uint64_t m_generation = 0;
    std::string m_key;
    bool m_detached = false;
    std::deque<Frame> m_outbox;
    bool m_flush_scheduled = false;
    WebKitURISchemeRequest* m_poll = nullptr;
    std::uint64_t m_extension_generation = 0;  // the load whose frames go to the extension
    int m_batches_in_flight = 0;
    std::shared_ptr<Ring> m_ring;  // the current load's shared region, once the extension mapped it
    bool m_refuse_ring = false;
    std::deque<SharedAnswer> m_answers;  // shared answers with pieces still to send
    std::uint32_t m_answer_slots = 0;    // slots holding answers' pieces
    bool m_answer_turn = false;          // whose turn it is when batches and pieces both wait
    DeliveryStats m_stats;
    std::uint64_t m_next_shared = 1;
    std::unordered_map<std::uint32_t, std::weak_ptr<ChannelTarget>> m_channels;
    std::vector<Listener> m_listeners;
    std::uint32_t m_next_listener = 1;
    std::unordered_map<std::uint64_t, std::string> m_held_bytes;
    std::uint64_t m_next_ticket = 1;
};

// Bytes answers from this size on go through the web process extension when the page has it;
// smaller ones stay in the answer, where they cost less than a second message.
inline constexpr std::size_t kSharedBytesMin = 64 * 1024;

// Answers a bridge request (main thread): status 200 with JSON or bytes, 400 with a JSON error.
// With the web view's bridge state, a large bytes answer is shared through the extension and the
// answer carries its reference (Content-Type application/x-vantorelle-shared-bytes).
void finish_ipc_request(WebKitURISchemeRequest* request, Answer answer, WebViewIpc* ipc = nullptr);

// Creates the answer slot for a request (takes a reference on it).
Responder make_responder(WebKitURISchemeRequest* request, std::weak_ptr<WebViewIpc> ipc = {});

// The message handler's name: the page posts to window.webkit.messageHandlers.<name>.
inline constexpr const char* kIpcMessageHandler = "vantorelle_ipc";

// Answers a call that came by the message handler (main thread). The reply is text: "r" and the
// JSON answer, "e" and the JSON error value, "s" and the JSON {"ref", "length"} of a bytes answer
// handed to the web process extension, or "b" and the ticket of a bytes answer held by `webview`
// for the page to collect by the custom scheme.
void finish_ipc_message(WebKitScriptMessageReply* reply, JSCContext* context, Answer answer, WebViewIpc* webview);

// Creates the answer slot for a message (takes references on the reply and its context).
Responder make_responder(WebKitScriptMessageReply* reply, JSCContext* context, std::weak_ptr<WebViewIpc> webview);

}  // namespace vantorelle::framework
