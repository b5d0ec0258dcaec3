#pragma once
// The bridge's state for one web view: the current page load (its generation and key), the
// queue of messages for the page, the page's pending poll, and its event listeners.

#include "framework/ipc.h"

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
typedef struct _WebKitWebView WebKitWebView;

namespace vantorelle::framework {

enum class FrameKind : std::uint8_t { Json = 0, Bytes = 1 };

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

    // Largest batch handed to one poll answer (at least one message always goes).
    static constexpr std::size_t kMaxBatchBytes = 8 * 1024 * 1024;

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

    void schedule_flush_locked();
    void flush();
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
    std::unordered_map<std::uint32_t, std::weak_ptr<ChannelTarget>> m_channels;
    std::vector<Listener> m_listeners;
    std::uint32_t m_next_listener = 1;
    std::unordered_map<std::uint64_t, std::string> m_held_bytes;
    std::uint64_t m_next_ticket = 1;
};

// Answers a bridge request (main thread): status 200 with JSON or bytes, 400 with a JSON error.
void finish_ipc_request(WebKitURISchemeRequest* request, const Answer& answer);

// Creates the answer slot for a request (takes a reference on it).
Responder make_responder(WebKitURISchemeRequest* request);

// The message handler's name: the page posts to window.webkit.messageHandlers.<name>.
inline constexpr const char* kIpcMessageHandler = "vantorelle_ipc";

// Answers a call that came by the message handler (main thread). The reply is text: "r" and the
// JSON answer, "e" and the JSON error value, or "b" and the ticket of a bytes answer held by
// `webview` for the page to collect.
void finish_ipc_message(WebKitScriptMessageReply* reply, JSCContext* context, Answer answer, WebViewIpc* webview);

// Creates the answer slot for a message (takes references on the reply and its context).
Responder make_responder(WebKitScriptMessageReply* reply, JSCContext* context, std::weak_ptr<WebViewIpc> webview);

}  // namespace vantorelle::framework
