#include "framework/webview_ipc.h"

#include "framework/ipc_checks.h"
#include "framework/main_thread.h"
#include "base/log.h"
#include "base/random.h"
#include "base/result.h"

#include <cstring>
#include <fmt/format.h>
#include <webkit2/webkit2.h>

namespace vantorelle::framework {

namespace {

constexpr std::string_view kChannelPrefix = "__CHANNEL__:";

// A fresh per-load key: 32 random bytes as hex. Without a random source the key stays empty,
// which no request can match, so the page's calls are refused rather than guessable.
std::string new_key() {
    auto bytes = random_bytes(32);
    if (!bytes) {
        log_error("vantorelle::framework::ipc", "no key for the page's bridge: {}", bytes.error());
        return {};
    }
    std::string key;
    key.reserve(64);
    for (unsigned char b : *bytes) key += fmt::format("{:02x}", b);
    return key;
}

void free_string(gpointer data) { delete static_cast<std::string*>(data); }

// Wraps a string in GBytes without copying it.
GBytes* bytes_of(std::string&& text) {
    auto* heap = new std::string(std::move(text));
    return g_bytes_new_with_free_func(heap->data(), heap->size(), free_string, heap);
}

void put_u32(std::string& out, std::uint32_t v) {
    char b[4] = {static_cast<char>(v & 0xff), static_cast<char>((v >> 8) & 0xff), static_cast<char>((v >> 16) & 0xff),
                 static_cast<char>((v >> 24) & 0xff)};
    out.append(b, 4);
}

void respond(WebKitURISchemeRequest* request, int status, const char* content_type, GInputStream* stream,
             gint64 length) {
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
    webkit_uri_scheme_response_set_status(response, status, status == 200 ? "OK" : "Bad Request");
    webkit_uri_scheme_response_set_content_type(response, content_type);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // WebKit takes the content type from the header map once one is set.
    soup_message_headers_append(headers, "Content-Type", content_type);
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", std::string(kEmbeddedOrigin).c_str());
    soup_message_headers_append(headers, "Access-Control-Expose-Headers", "Content-Type");
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Answers

AnswerSlot::~AnswerSlot() {
    if (!m_answered.load()) finish({Answer::Kind::Reject, dump_json(json("the command ended without an answer"))});
}

void AnswerSlot::finish(Answer answer) {
    if (m_answered.exchange(true)) return;
    auto deliver = std::move(m_deliver);
    if (deliver) deliver(std::move(answer));
}

Responder make_responder(std::function<void(Answer)> deliver) {
    return Responder(std::make_shared<AnswerSlot>(std::move(deliver)));
}

Responder make_responder(WebKitURISchemeRequest* request) {
    g_object_ref(request);
    return make_responder([request](Answer answer) {
        if (MainThread::is_current()) {
            finish_ipc_request(request, answer);
            g_object_unref(request);
            return;
        }
        // If the loop is shutting down the request is left to the process's end.
        MainThread::post([request, answer = std::move(answer)] {
            finish_ipc_request(request, answer);
            g_object_unref(request);
        });
    });
}

Responder::Responder(std::shared_ptr<AnswerSlot> slot) : m_slot(std::move(slot)) {}
Responder& Responder::operator=(Responder&& other) noexcept {
    m_slot = std::move(other.m_slot);
    return *this;
}
Responder::~Responder() = default;

void Responder::finish(Answer answer) {
    if (!m_slot) return;
    m_slot->finish(std::move(answer));
}
void Responder::resolve(const json& value) { finish({Answer::Kind::Resolve, dump_json(value)}); }
void Responder::resolve(const ordered_json& value) { finish({Answer::Kind::Resolve, dump_json(value)}); }
void Responder::resolve_bytes(std::string bytes) { finish({Answer::Kind::ResolveBytes, std::move(bytes)}); }
void Responder::reject(const json& value) { finish({Answer::Kind::Reject, dump_json(value)}); }
void Responder::reject(const ordered_json& value) { finish({Answer::Kind::Reject, dump_json(value)}); }
bool Responder::answered() const { return m_slot && m_slot->answered(); }

void finish_ipc_request(WebKitURISchemeRequest* request, const Answer& answer) {
    std::string body = answer.body;
    gint64 length = static_cast<gint64>(body.size());
    GBytes* bytes = bytes_of(std::move(body));
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    switch (answer.kind) {
        case Answer::Kind::Resolve: respond(request, 200, "application/json", stream, length); break;
        case Answer::Kind::ResolveBytes: respond(request, 200, "application/octet-stream", stream, length); break;
        case Answer::Kind::Reject: respond(request, 400, "application/json", stream, length); break;
    }
    g_object_unref(stream);
}

void finish_ipc_message(WebKitScriptMessageReply* reply, JSCContext* context, Answer answer, WebViewIpc* webview) {
    std::string text;
    switch (answer.kind) {
        case Answer::Kind::Resolve: text.reserve(answer.body.size() + 1); text = "r"; text += answer.body; break;
        case Answer::Kind::Reject: text.reserve(answer.body.size() + 1); text = "e"; text += answer.body; break;
        case Answer::Kind::ResolveBytes: {
            std::uint64_t ticket = webview ? webview->hold_bytes(std::move(answer.body)) : 0;
            text = ticket ? "b" + std::to_string(ticket) : "e" + dump_json(json("the page is gone"));
            break;
        }
    }
    GBytes* bytes = bytes_of(std::move(text));
    JSCValue* value = jsc_value_new_string_from_bytes(context, bytes);
    g_bytes_unref(bytes);
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
}

Responder make_responder(WebKitScriptMessageReply* reply, JSCContext* context, std::weak_ptr<WebViewIpc> webview) {
    webkit_script_message_reply_ref(reply);
    g_object_ref(context);
    auto finish = [reply, context, webview](Answer answer) {
        auto ipc = webview.lock();
        finish_ipc_message(reply, context, std::move(answer), ipc.get());
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
    };
    return make_responder([finish](Answer answer) {
        if (MainThread::is_current()) return finish(std::move(answer));
        // If the loop is shutting down the reply is left to the process's end.
        MainThread::post([finish, answer = std::move(answer)]() mutable { finish(std::move(answer)); });
    });
}

// ---------------------------------------------------------------------------------------------
// Channels

bool Channel::send(const json& message) { return send_frame(0, dump_json(message)); }
bool Channel::send(const ordered_json& message) { return send_frame(0, dump_json(message)); }
bool Channel::send_bytes(std::string bytes) { return send_frame(1, std::move(bytes)); }

bool Channel::alive() const {
    if (!m_target) return false;
    auto webview = m_target->webview.lock();
    return webview && webview->generation() == m_target->generation;
}

bool Channel::send_frame(std::uint8_t kind, std::string payload) {
    if (!m_target) return false;
    auto webview = m_target->webview.lock();
    if (!webview) return false;
    return webview->enqueue(m_target, static_cast<FrameKind>(kind), std::move(payload));
}

std::optional<Channel> Invocation::channel_from(std::string_view text) const {
    if (!webview || text.substr(0, kChannelPrefix.size()) != kChannelPrefix) return std::nullopt;
    auto digits = text.substr(kChannelPrefix.size());
    if (digits.empty() || digits.size() > 10) return std::nullopt;
    std::uint64_t id = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        id = id * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (id == 0 || id > UINT32_MAX) return std::nullopt;
    return webview->channel(static_cast<std::uint32_t>(id));
}

// ---------------------------------------------------------------------------------------------
// Per-view state

WebViewIpc::WebViewIpc(std::string label, WebKitWebView* view) : m_label(std::move(label)), m_view(view) {
    m_key = new_key();
}

WebViewIpc::~WebViewIpc() {
    if (m_poll) g_object_unref(m_poll);
}

void WebViewIpc::begin_load() {
    std::deque<Frame> dropped;
    std::vector<Listener> listeners;
    std::unordered_map<std::uint64_t, std::string> held;
    {
        std::lock_guard lock(m_mutex);
        ++m_generation;
        m_key = new_key();
        held.swap(m_held_bytes);
        dropped.swap(m_outbox);
        listeners.swap(m_listeners);
        m_channels.clear();
        finish_poll_empty_locked();
    }
    for (auto& frame : dropped) frame.target->queued_bytes -= frame.payload.size();
}

std::string WebViewIpc::key() const {
    std::lock_guard lock(m_mutex);
    return m_key;
}

std::uint64_t WebViewIpc::generation() const {
    std::lock_guard lock(m_mutex);
    return m_generation;
}

void WebViewIpc::detach() {
    std::deque<Frame> dropped;
    std::vector<Listener> listeners;
    std::unordered_map<std::uint64_t, std::string> held;
    {
        std::lock_guard lock(m_mutex);
        m_detached = true;
        ++m_generation;
        held.swap(m_held_bytes);
        dropped.swap(m_outbox);
        listeners.swap(m_listeners);
        m_channels.clear();
        if (m_poll) {
            g_object_unref(m_poll);
            m_poll = nullptr;
        }
        m_view = nullptr;
    }
    for (auto& frame : dropped) frame.target->queued_bytes -= frame.payload.size();
}

std::uint64_t WebViewIpc::hold_bytes(std::string bytes) {
    std::lock_guard lock(m_mutex);
    if (m_detached) return 0;
    std::uint64_t ticket = m_next_ticket++;
    m_held_bytes.emplace(ticket, std::move(bytes));
    return ticket;
}

std::optional<std::string> WebViewIpc::take_bytes(std::uint64_t ticket) {
    std::lock_guard lock(m_mutex);
    auto it = m_held_bytes.find(ticket);
    if (it == m_held_bytes.end()) return std::nullopt;
    std::string bytes = std::move(it->second);
    m_held_bytes.erase(it);
    return bytes;
}

void WebViewIpc::finish_poll_empty_locked() {
    if (!m_poll) return;
    WebKitURISchemeRequest* poll = m_poll;
    m_poll = nullptr;
    finish_ipc_request(poll, {Answer::Kind::ResolveBytes, {}});
    g_object_unref(poll);
}

void WebViewIpc::handle_poll(WebKitURISchemeRequest* request) {
    std::lock_guard lock(m_mutex);
    // A page keeps one poll open; a newer one replaces the older.
    finish_poll_empty_locked();
    m_poll = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request));
    if (!m_outbox.empty()) schedule_flush_locked();
}

Channel WebViewIpc::channel(std::uint32_t id) {
    std::lock_guard lock(m_mutex);
    auto& slot = m_channels[id];
    if (auto existing = slot.lock()) return Channel(existing);
    auto target = std::make_shared<ChannelTarget>();
    target->webview = weak_from_this();
    target->generation = m_generation;
    target->id = id;
    slot = target;
    return Channel(target);
}

bool WebViewIpc::enqueue(const std::shared_ptr<ChannelTarget>& target, FrameKind kind, std::string payload) {
    std::lock_guard lock(m_mutex);
    if (m_detached || target->generation != m_generation) return false;
    std::uint32_t index = target->next_index.fetch_add(1);
    target->queued_bytes += payload.size();
    m_outbox.push_back(Frame{target, index, kind, std::move(payload)});
    if (m_poll) schedule_flush_locked();
    return true;
}

void WebViewIpc::schedule_flush_locked() {
    if (m_flush_scheduled) return;
    m_flush_scheduled = true;
    // Everything queued during this main-loop turn goes out in one batch.
    auto self = weak_from_this();
    if (!MainThread::post([self] {
            if (auto ipc = self.lock()) ipc->flush();
        }))
        m_flush_scheduled = false;
}

void WebViewIpc::flush() {
    WebKitURISchemeRequest* poll = nullptr;
    std::vector<Frame> batch;
    {
        std::lock_guard lock(m_mutex);
        m_flush_scheduled = false;
        if (!m_poll || m_outbox.empty()) return;
        std::size_t total = 0;
        while (!m_outbox.empty() && (batch.empty() || total + m_outbox.front().payload.size() <= kMaxBatchBytes)) {
            total += m_outbox.front().payload.size() + 13;
            batch.push_back(std::move(m_outbox.front()));
            m_outbox.pop_front();
        }
        poll = m_poll;
        m_poll = nullptr;
    }

    // Small frames are packed into shared chunks; large payloads travel as their own buffers.
    GInputStream* stream = g_memory_input_stream_new();
    gint64 length = 0;
    std::string chunk;
    auto add_chunk = [&] {
        if (chunk.empty()) return;
        length += static_cast<gint64>(chunk.size());
        GBytes* bytes = bytes_of(std::move(chunk));
        g_memory_input_stream_add_bytes(G_MEMORY_INPUT_STREAM(stream), bytes);
        g_bytes_unref(bytes);
        chunk = std::string();
    };
    for (auto& frame : batch) {
        put_u32(chunk, frame.target->id);
        put_u32(chunk, frame.index);
        chunk.push_back(static_cast<char>(frame.kind));
        put_u32(chunk, static_cast<std::uint32_t>(frame.payload.size()));
        frame.target->queued_bytes -= frame.payload.size();
        if (frame.payload.size() >= 64 * 1024) {
            add_chunk();
            length += static_cast<gint64>(frame.payload.size());
            GBytes* bytes = bytes_of(std::move(frame.payload));
            g_memory_input_stream_add_bytes(G_MEMORY_INPUT_STREAM(stream), bytes);
            g_bytes_unref(bytes);
        } else {
            chunk.append(frame.payload);
        }
    }
    add_chunk();
    respond(poll, 200, "application/octet-stream", stream, length);
    g_object_unref(stream);
    g_object_unref(poll);
}

std::uint32_t WebViewIpc::add_listener(std::string event, Channel channel) {
    std::lock_guard lock(m_mutex);
    std::uint32_t id = m_next_listener++;
    m_listeners.push_back(Listener{std::move(event), id, std::move(channel)});
    return id;
}

void WebViewIpc::remove_listener(std::string_view event, std::uint32_t id) {
    std::lock_guard lock(m_mutex);
    std::erase_if(m_listeners, [&](const Listener& l) { return l.id == id && l.event == event; });
}

void WebViewIpc::emit(std::string_view event, const ordered_json& payload) {
    std::vector<Listener> targets;
    {
        std::lock_guard lock(m_mutex);
        for (const auto& l : m_listeners)
            if (l.event == event) targets.push_back(l);
    }
    for (auto& l : targets) {
        ordered_json message;
        message["event"] = event;
        message["id"] = l.id;
        message["payload"] = payload;
        l.channel.send(message);
    }
}

}  // namespace vantorelle::framework
