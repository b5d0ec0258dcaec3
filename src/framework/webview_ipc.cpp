#include "framework/webview_ipc.h"

#include "framework/ipc_checks.h"
#include "framework/main_thread.h"
#include "framework/web_extension_protocol.h"
#include "base/log.h"
#include "base/random.h"
#include "base/result.h"
#include "platform/shared_memory.h"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <cstring>
#include <fmt/format.h>
#include <gio/gunixfdlist.h>
#include <webkit2/webkit2.h>

namespace vantorelle::framework {

namespace {

constexpr std::string_view kChannelPrefix = "__CHANNEL__:";
constexpr const char* kLogTarget = "vantorelle::framework::ipc";
constexpr std::size_t kFrameHeaderBytes = 13;

// A fresh per-load key: 32 random bytes as hex. Without a random source the key stays empty,
// which no request can match, so the page's calls are refused rather than guessable.
std::string new_key() {
    auto bytes = random_bytes(32);
    if (!bytes) {
        log_error(kLogTarget, "no key for the page's bridge: {}", bytes.error());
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

void put_u32(char* out, std::uint32_t v) {
    out[0] = static_cast<char>(v & 0xff);
    out[1] = static_cast<char>((v >> 8) & 0xff);
    out[2] = static_cast<char>((v >> 16) & 0xff);
    out[3] = static_cast<char>((v >> 24) & 0xff);
}

void put_u32(std::string& out, std::uint32_t v) {
    char b[4];
    put_u32(b, v);
    out.append(b, 4);
}

// A message for the extension carrying one descriptor (taken over by the message).
WebKitUserMessage* message_with_fd(const char* name, GVariant* parameters, UniqueFd fd) {
    int raw = fd.release();
    GUnixFDList* fds = g_unix_fd_list_new_from_array(&raw, 1);
    WebKitUserMessage* message = webkit_user_message_new_with_fd_list(name, parameters, fds);
    g_object_unref(fds);
    return message;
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

// The answer naming bytes that went to the web process extension.
void respond_shared(WebKitURISchemeRequest* request, std::uint64_t ref, std::uint64_t size) {
    std::string body = dump_json(json{{"ref", ref}, {"length", size}});
    gint64 length = static_cast<gint64>(body.size());
    GBytes* bytes = bytes_of(std::move(body));
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    respond(request, 200, "application/x-vantorelle-shared-bytes", stream, length);
    g_object_unref(stream);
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

void read_answer_file(Answer& answer) {
    if (!answer.file) return;
    auto file = std::move(answer.file);
    std::string bytes(answer.file_length, '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pread(file->get(), bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            answer = Answer{Answer::Kind::Reject, dump_json(json(fmt::format("cannot read the answer: {}", std::strerror(errno))))};
            return;
        }
        if (n == 0) break;  // the file got shorter: what is there
        done += static_cast<std::size_t>(n);
    }
    bytes.resize(done);
    answer.body = std::move(bytes);
    answer.file_length = 0;
}

Responder make_responder(std::function<void(Answer)> deliver) {
    return Responder(std::make_shared<AnswerSlot>([deliver = std::move(deliver)](Answer answer) {
        read_answer_file(answer);
        deliver(std::move(answer));
    }));
}

Responder make_responder(WebKitURISchemeRequest* request, std::weak_ptr<WebViewIpc> ipc) {
    g_object_ref(request);
    return Responder(std::make_shared<AnswerSlot>([request, ipc = std::move(ipc)](Answer answer) {
        // A file the extension cannot take is read here, off the main thread where possible.
        if (answer.file) {
            auto live = ipc.lock();
            if (!live || !live->extension_open() || answer.file_length < kSharedBytesMin) read_answer_file(answer);
        }
        if (MainThread::is_current()) {
            finish_ipc_request(request, answer, ipc.lock().get());
            g_object_unref(request);
            return;
        }
        // If the loop is shutting down the request is left to the process's end.
        MainThread::post([request, ipc, answer = std::move(answer)] {
            finish_ipc_request(request, answer, ipc.lock().get());
            g_object_unref(request);
        });
    }));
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
void Responder::resolve_file(UniqueFd file, std::uint64_t length) {
    finish({Answer::Kind::ResolveBytes, {}, std::make_shared<UniqueFd>(std::move(file)), length});
}
void Responder::reject(const json& value) { finish({Answer::Kind::Reject, dump_json(value)}); }
void Responder::reject(const ordered_json& value) { finish({Answer::Kind::Reject, dump_json(value)}); }
bool Responder::answered() const { return m_slot && m_slot->answered(); }

void finish_ipc_request(WebKitURISchemeRequest* request, const Answer& answer, WebViewIpc* ipc) {
    if (answer.file) {
        if (auto ref = ipc ? ipc->share_file(*answer.file, answer.file_length) : std::nullopt)
            return respond_shared(request, *ref, answer.file_length);
        // The extension went away since: the bytes go in the answer.
        Answer read = answer;
        read_answer_file(read);
        finish_ipc_request(request, read, nullptr);
        return;
    }
    if (ipc && answer.kind == Answer::Kind::ResolveBytes && answer.body.size() >= kSharedBytesMin) {
        if (auto ref = ipc->share_bytes(answer.body)) return respond_shared(request, *ref, answer.body.size());
    }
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
        m_batches_in_flight = 0;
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

bool WebViewIpc::open_extension(std::string_view key) {
    std::lock_guard lock(m_mutex);
    if (m_detached || m_key.empty() || !constant_time_equal(key, m_key)) return false;
    if (m_extension_generation != m_generation) {
        m_extension_generation = m_generation;
        m_batches_in_flight = 0;
        // Frames queued before the page opened the extension go out now.
        finish_poll_empty_locked();
        if (!m_outbox.empty()) schedule_flush_locked();
    }
    return true;
}

bool WebViewIpc::extension_open() const {
    std::lock_guard lock(m_mutex);
    return !m_detached && m_extension_generation == m_generation;
}

std::optional<std::uint64_t> WebViewIpc::share_bytes(std::string_view bytes) {
    if (!extension_open()) return std::nullopt;
    auto file = platform::sealed_memory_file(web_extension::kBytesMemoryName, bytes);
    if (!file) {
        log_warn(kLogTarget, "bytes answer sent in the answer instead: {}", file.error());
        return std::nullopt;
    }
    return share(std::move(*file), bytes.size());
}

std::optional<std::uint64_t> WebViewIpc::share_file(const UniqueFd& file, std::uint64_t length) {
    if (!extension_open()) return std::nullopt;
    UniqueFd copy(::fcntl(file.get(), F_DUPFD_CLOEXEC, 0));
    if (!copy) return std::nullopt;
    return share(std::move(copy), length);
}

std::optional<std::uint64_t> WebViewIpc::share(UniqueFd file, std::uint64_t length) {
    std::string key;
    std::uint64_t ref = 0;
    {
        std::lock_guard lock(m_mutex);
        if (m_detached || !m_view || m_extension_generation != m_generation) return std::nullopt;
        key = m_key;
        ref = m_next_shared++;
    }
    GVariant* parameters = g_variant_new("(stt)", key.c_str(), static_cast<guint64>(ref), static_cast<guint64>(length));
    webkit_web_view_send_message_to_page(m_view, message_with_fd(web_extension::kBytes, parameters, std::move(file)),
                                         nullptr, nullptr, nullptr);
    return ref;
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
    if (m_poll || m_extension_generation == m_generation) schedule_flush_locked();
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
    std::string key;
    std::uint64_t generation = 0;
    bool to_extension = false;
    {
        std::lock_guard lock(m_mutex);
        m_flush_scheduled = false;
        if (m_outbox.empty() || m_detached) return;
        to_extension = m_extension_generation == m_generation && m_view;
        if (to_extension ? m_batches_in_flight >= kMaxBatchesInFlight : !m_poll) return;
        std::size_t total = 0;
        const std::size_t limit = to_extension ? kMaxExtensionBatchBytes : kMaxBatchBytes;
        while (!m_outbox.empty() && (batch.empty() || total + m_outbox.front().payload.size() <= limit)) {
            total += m_outbox.front().payload.size() + kFrameHeaderBytes;
            batch.push_back(std::move(m_outbox.front()));
            m_outbox.pop_front();
        }
        if (to_extension) {
            ++m_batches_in_flight;
            key = m_key;
            generation = m_generation;
            // What is left goes in the next batch, once one is acknowledged or right away.
            if (!m_outbox.empty() && m_batches_in_flight < kMaxBatchesInFlight) schedule_flush_locked();
        } else {
            poll = m_poll;
            m_poll = nullptr;
        }
    }
    if (to_extension) {
        push_batch(std::move(batch), key, generation);
        return;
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

namespace {
struct BatchSent {
    std::weak_ptr<WebViewIpc> ipc;
    std::uint64_t generation;
};
}  // namespace

void WebViewIpc::push_batch(std::vector<Frame> batch, const std::string& key, std::uint64_t generation) {
    // The poll's frame format, in one piece: the page reads it the same way.
    std::vector<std::array<char, kFrameHeaderBytes>> headers(batch.size());
    std::vector<std::string_view> parts;
    parts.reserve(batch.size() * 2);
    std::size_t total = 0;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        Frame& frame = batch[i];
        char* h = headers[i].data();
        put_u32(h, frame.target->id);
        put_u32(h + 4, frame.index);
        h[8] = static_cast<char>(frame.kind);
        put_u32(h + 9, static_cast<std::uint32_t>(frame.payload.size()));
        frame.target->queued_bytes -= frame.payload.size();
        parts.emplace_back(h, kFrameHeaderBytes);
        parts.emplace_back(frame.payload);
        total += kFrameHeaderBytes + frame.payload.size();
    }

    WebKitUserMessage* message = nullptr;
    if (total <= kInlineBatchBytes) {
        auto* joined = new std::string();
        joined->reserve(total);
        for (auto part : parts) joined->append(part);
        GVariant* bytes = g_variant_new_from_data(G_VARIANT_TYPE_BYTESTRING, joined->data(), joined->size(), TRUE,
                                                  free_string, joined);
        message = webkit_user_message_new(web_extension::kBatch,
                                          g_variant_new("(st@ay)", key.c_str(), static_cast<guint64>(total), bytes));
    } else {
        auto file = platform::sealed_memory_file(web_extension::kBatchMemoryName, parts);
        if (!file) {
            // Nothing else can carry them now; the page's channels see a gap and stall, as after a
            // lost poll answer. Rare enough (out of memory) to be only logged.
            log_error(kLogTarget, "a batch of {} channel frames is lost: {}", batch.size(), file.error());
            batch_done(generation);
            return;
        }
        GVariant* empty = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, nullptr, 0, 1);
        message = message_with_fd(web_extension::kBatch,
                                  g_variant_new("(st@ay)", key.c_str(), static_cast<guint64>(total), empty),
                                  std::move(*file));
    }
    WebKitWebView* view = nullptr;
    {
        std::lock_guard lock(m_mutex);
        view = m_view;
    }
    if (!view) {
        g_object_ref_sink(message);
        g_object_unref(message);
        return;
    }
    webkit_web_view_send_message_to_page(
        view, message, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<BatchSent> sent(static_cast<BatchSent*>(data));
            GError* error = nullptr;
            WebKitUserMessage* reply = webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (reply) g_object_unref(reply);
            if (error) {
                log_warn(kLogTarget, "a batch of channel frames was not acknowledged: {}", error->message);
                g_error_free(error);
            }
            if (auto ipc = sent->ipc.lock()) ipc->batch_done(sent->generation);
        },
        new BatchSent{weak_from_this(), generation});
}

void WebViewIpc::batch_done(std::uint64_t generation) {
    std::lock_guard lock(m_mutex);
    if (generation != m_generation || m_batches_in_flight == 0) return;
    --m_batches_in_flight;
    if (!m_outbox.empty()) schedule_flush_locked();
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
