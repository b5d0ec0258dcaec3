/*
 * Carries answers and channel frames from the host to a web view's page, either straight through
 * WebKit or through the web process extension. A Responder owns an AnswerSlot, whose deliver
 * function, for WebKit requests, moves to the main thread and there offers large byte answers to
 * WebViewIpc before falling back to a plain reply. Channel frames collect in m_outbox until a
 * posted flush hands them to the extension, or to the waiting poll while the extension is not
 * open. m_mutex guards the per-load state, and m_generation, raised by begin_load and detach,
 * marks what belongs to an ended load.
 */
#include "framework/webview_ipc.h"

#include "framework/huge_pages.h"
#include "framework/ipc_checks.h"
#include "framework/main_thread.h"
#include "framework/web_extension_protocol.h"
#include "base/log.h"
#include "base/random.h"
#include "base/result.h"
#include "platform/shared_memory.h"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>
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
// Channel id (4), frame index (4), kind (1) and payload size (4) make 13. flush_poll and
// push_batch both write this layout, so a change has to reach both of them and the page's reader.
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
    // The string object itself goes to the heap and is deleted with the last GBytes reference. Its
    // data pointer is read only after the move, because a short string keeps its characters inside
    // the object and they change address with it.
    auto* heap = new std::string(std::move(text));
    return g_bytes_new_with_free_func(heap->data(), heap->size(), free_string, heap);
}

// Writes the low byte first whatever the machine's own order: 300 (0x12c) becomes 2c 01 00 00.
// `out` needs room for four bytes.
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
    // The list takes over the descriptor without duplicating it, so the UniqueFd has to let go of
    // it first; otherwise both would close it.
    int raw = fd.release();
    GUnixFDList* fds = g_unix_fd_list_new_from_array(&raw, 1);
    WebKitUserMessage* message = webkit_user_message_new_with_fd_list(name, parameters, fds);
    g_object_unref(fds);
    return message;
}

// Finishes the request with a body of `length` bytes read from `stream`. The caller keeps its own
// reference to the stream and drops it afterwards. Any status other than 200 gets the reason
// phrase of a bad request.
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
    // The last holder is gone and nobody answered, so the page gets a rejection instead of waiting
    // for ever. This also covers a command that throws or returns early while it holds the
    // Responder.
    if (!m_answered.load()) finish({Answer::Kind::Reject, dump_json(json("the command ended without an answer"))});
}

void AnswerSlot::finish(Answer answer) {
    // The exchange lets just the first caller through, even when two threads answer at once; later
    // answers are dropped. Deliver functions can therefore release the references they hold
    // without counting calls.
    if (m_answered.exchange(true)) return;
    // Moved into a local so that whatever the function captured is released when this call ends,
    // not when the last Responder goes away.
    auto deliver = std::move(m_deliver);
    if (deliver) deliver(std::move(answer));
}

// Replaces a file answer by its contents in `body`; an answer without a file is left as it is.
// Moving `file` out first makes a second call do nothing, which lets several stages of a delivery
// call this without asking who was first. A read error turns the whole answer into a rejection.
void read_answer_file(Answer& answer) {
    if (!answer.file) return;
    auto file = std::move(answer.file);
    std::string bytes(answer.file_length, '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
        // pread takes its own offset, so the descriptor's file position neither matters nor moves.
        // A short read just goes round again: with 10 bytes wanted and 6 read, the next call asks
        // for 4 at offset 6.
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

// For receivers other than WebKit: they get the bytes in `body`, never a file, and are called on
// whichever thread answers.
Responder make_responder(std::function<void(Answer)> deliver) {
    return Responder(std::make_shared<AnswerSlot>([deliver = std::move(deliver)](Answer answer) {
        read_answer_file(answer);
        deliver(std::move(answer));
    }));
}

namespace {

// A file answer that the extension cannot take is read here, off the main thread where possible.
void read_file_unless_shared(Answer& answer, const std::weak_ptr<WebViewIpc>& ipc) {
    if (!answer.file) return;
    auto live = ipc.lock();
    // Below kSharedBytesMin the extension is not worth a message, so the file is read at once. The
    // extension can still close between this check and the delivery, which is why
    // finish_ipc_request and finish_ipc_message call read_answer_file again.
    if (!live || !live->extension_open() || answer.file_length < kSharedBytesMin) read_answer_file(answer);
}

}  // namespace

Responder make_responder(WebKitURISchemeRequest* request, std::weak_ptr<WebViewIpc> ipc) {
    // This reference keeps the request alive until the answer comes, on whatever thread that is.
    // The slot delivers once, so the single unref in either branch below balances it.
    g_object_ref(request);
    return Responder(std::make_shared<AnswerSlot>([request, ipc = std::move(ipc)](Answer answer) {
        read_file_unless_shared(answer, ipc);
        if (MainThread::is_current()) {
            // The temporary from lock() lives to the end of the full expression, so the WebViewIpc
            // cannot be destroyed during the call. When the view is already gone the pointer is
            // null and the bytes go in the answer.
            finish_ipc_request(request, std::move(answer), ipc.lock().get());
            g_object_unref(request);
            return;
        }
        // If the loop is shutting down the request is left to the process's end.
        MainThread::post([request, ipc, answer = std::move(answer)]() mutable {
            finish_ipc_request(request, std::move(answer), ipc.lock().get());
            g_object_unref(request);
        });
    }));
}

Responder::Responder(std::shared_ptr<AnswerSlot> slot) : m_slot(std::move(slot)) {}
// Drops the slot held so far. If this was its last holder and it had no answer yet, its destructor
// rejects that call.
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

// Returns an empty string with `size` bytes reserved, for a large answer to be appended to. The
// advice is given before the first write, while the pages are still untouched. Appending more than
// `size` bytes moves the string to a new buffer the advice does not cover.
std::string bytes_answer_buffer(std::size_t size) {
    std::string bytes;
    bytes.reserve(size);
    advise_huge_pages(bytes.data(), size);
    return bytes;
}

void Responder::resolve_bytes(std::string bytes) { finish({Answer::Kind::ResolveBytes, std::move(bytes)}); }
void Responder::resolve_file(UniqueFd file, std::uint64_t length) {
    finish({Answer::Kind::ResolveBytes, {}, std::make_shared<UniqueFd>(std::move(file)), length});
}
void Responder::reject(const json& value) { finish({Answer::Kind::Reject, dump_json(value)}); }
void Responder::reject(const ordered_json& value) { finish({Answer::Kind::Reject, dump_json(value)}); }
bool Responder::answered() const { return m_slot && m_slot->answered(); }

namespace {

struct SharedRef {
    std::uint64_t ref;
    std::uint64_t length;
};

// Hands a bytes answer to the web process extension, when it is open and the answer large enough.
std::optional<SharedRef> share_answer(WebViewIpc& ipc, Answer& answer) {
    // JSON answers and rejections always travel in the reply itself; only bytes can go by
    // reference.
    if (answer.kind != Answer::Kind::ResolveBytes) return std::nullopt;
    // No size check here: make_responder's delivery has already read files below kSharedBytesMin
    // into `body`. share_file works on a duplicate, so on failure the answer still has its file to
    // read from.
    if (answer.file) {
        if (auto ref = ipc.share_file(*answer.file, answer.file_length)) return SharedRef{*ref, answer.file_length};
        return std::nullopt;
    }
    // Taken before share_bytes, which may move the string out. When share_bytes returns nothing it
    // has left the string intact, and the caller can still send it.
    const std::uint64_t length = answer.body.size();
    if (length < kSharedBytesMin) return std::nullopt;
    if (auto ref = ipc.share_bytes(answer.body)) return SharedRef{*ref, length};
    return std::nullopt;
}

}  // namespace

// Answers a scheme request, on the main thread when it comes through make_responder. The content
// type tells the page what it got: JSON, raw bytes, or the small JSON naming a shared reference. A
// null `ipc` skips sharing, and with it every lock of m_mutex, which finish_poll_empty_locked
// relies on.
void finish_ipc_request(WebKitURISchemeRequest* request, Answer answer, WebViewIpc* ipc) {
    if (ipc) {
        if (auto shared = share_answer(*ipc, answer)) return respond_shared(request, shared->ref, shared->length);
    }
    // A file the extension did not take (it went away since): the bytes go in the answer.
    read_answer_file(answer);
    gint64 length = static_cast<gint64>(answer.body.size());
    GBytes* bytes = bytes_of(std::move(answer.body));
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    switch (answer.kind) {
        case Answer::Kind::Resolve: respond(request, 200, "application/json", stream, length); break;
        case Answer::Kind::ResolveBytes: respond(request, 200, "application/octet-stream", stream, length); break;
        case Answer::Kind::Reject: respond(request, 400, "application/json", stream, length); break;
    }
    g_object_unref(stream);
}

// Answers a script message with one string whose first character gives its kind: "r" and "e" are
// followed by the JSON of a result or an error, "s" by the reference and length of shared bytes,
// "b" by a ticket. An answer held under ticket 7 arrives as "b7", and the bytes stay here until
// take_bytes(7).
void finish_ipc_message(WebKitScriptMessageReply* reply, JSCContext* context, Answer answer, WebViewIpc* webview) {
    std::string text;
    std::optional<SharedRef> shared;
    if (webview) shared = share_answer(*webview, answer);
    if (!shared) read_answer_file(answer);  // one the extension did not take
    switch (answer.kind) {
        case Answer::Kind::Resolve: text.reserve(answer.body.size() + 1); text = "r"; text += answer.body; break;
        case Answer::Kind::Reject: text.reserve(answer.body.size() + 1); text = "e"; text += answer.body; break;
        case Answer::Kind::ResolveBytes: {
            if (shared) {
                text = "s" + dump_json(json{{"ref", shared->ref}, {"length", shared->length}});
                break;
            }
            std::uint64_t ticket = webview ? webview->hold_bytes(std::move(answer.body)) : 0;
            // Ticket 0 means that hold_bytes kept nothing because the view is detached. The same
            // error is used when the WebViewIpc no longer exists.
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
    // Both references last until `finish` runs. The context has to outlive the wait too, since the
    // reply's string value is created in it.
    webkit_script_message_reply_ref(reply);
    g_object_ref(context);
    auto finish = [reply, context, webview](Answer answer) {
        auto ipc = webview.lock();
        finish_ipc_message(reply, context, std::move(answer), ipc.get());
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
    };
    return Responder(std::make_shared<AnswerSlot>([finish, webview](Answer answer) {
        read_file_unless_shared(answer, webview);
        if (MainThread::is_current()) return finish(std::move(answer));
        // If the loop is shutting down the reply is left to the process's end.
        MainThread::post([finish, answer = std::move(answer)]() mutable { finish(std::move(answer)); });
    }));
}

// ---------------------------------------------------------------------------------------------
// Channels

bool Channel::send(const json& message) { return send_frame(0, dump_json(message)); }
bool Channel::send(const ordered_json& message) { return send_frame(0, dump_json(message)); }
bool Channel::send_bytes(std::string bytes) { return send_frame(1, std::move(bytes)); }

// Only stores the callback and the threshold; a queue already below `below` does not trigger it.
// The pair belongs to the target, so it replaces the one set through any other Channel for the
// same target. It stays registered after it has fired.
void Channel::when_drained(std::uint64_t below, std::function<void()> callback) {
    if (!m_target) return;
    std::lock_guard lock(m_target->drain_lock);
    m_target->drain_below = below;
    m_target->on_drain = std::move(callback);
}

void ChannelTarget::handed_over(std::uint64_t bytes) {
    const std::uint64_t before = queued_bytes.fetch_sub(bytes);
    std::function<void()> callback;
    {
        std::lock_guard lock(drain_lock);
        // Fires only on the step that crosses the threshold. With drain_below 1000, going from
        // 1200 to 900 calls back; the next step from 900 to 600 does not, because the count was
        // already below.
        if (!on_drain || before < drain_below || before - bytes >= drain_below) return;
        callback = on_drain;
    }
    // Called after drain_lock is released, so the callback may send more or call when_drained
    // again. push_batch and flush_poll call this function without m_mutex for the same reason:
    // sending takes it in enqueue.
    callback();
}

bool Channel::alive() const {
    if (!m_target) return false;
    auto webview = m_target->webview.lock();
    // A channel dies with the load it was made for, even though the view lives on. The answer can
    // be outdated as soon as it is returned; enqueue checks the generation again under the lock.
    return webview && webview->generation() == m_target->generation;
}

bool Channel::send_frame(std::uint8_t kind, std::string payload) {
    if (!m_target) return false;
    auto webview = m_target->webview.lock();
    if (!webview) return false;
    return webview->enqueue(m_target, static_cast<FrameKind>(kind), std::move(payload));
}

// Turns a channel argument such as "__CHANNEL__:12" into the channel with id 12. Other text,
// signs, spaces and id 0 give nothing.
std::optional<Channel> Invocation::channel_from(std::string_view text) const {
    if (!webview || text.substr(0, kChannelPrefix.size()) != kChannelPrefix) return std::nullopt;
    auto digits = text.substr(kChannelPrefix.size());
    // Ten digits are enough for the largest 32-bit number and cannot overflow the 64-bit `id`.
    // 4294967296 gets past this test and is refused by the range check below.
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
// Deliveries to the web process extension

void StageTimes::add(double ms) {
    // Written as a negated comparison so that a NaN is caught as well as a negative time. The
    // sample still counts, with 0 ms.
    if (!(ms >= 0)) ms = 0;  // a clock the extension reports wrongly counts as nothing
    ++count;
    total_ms += ms;
    if (ms > max_ms) max_ms = ms;
}

// The current load's shared region and which of its slots are in flight (under m_mutex).
struct WebViewIpc::Ring {
    platform::SharedRegion region;
    std::vector<bool> busy = std::vector<bool>(kRingSlots, false);
    std::uint32_t free = kRingSlots;
    bool mapped = false;  // the extension has said that it mapped the region

    char* slot(int index) const { return region.data() + static_cast<std::size_t>(index) * kRingSlotBytes; }
    int take() {
        for (std::uint32_t i = 0; i < kRingSlots; ++i) {
            if (busy[i]) continue;
            busy[i] = true;
            --free;
            return static_cast<int>(i);
        }
        return -1;
    }
    void give_back(int index) {
        // Messages that used no slot carry -1 and are ignored here. The test of `busy` keeps a
        // slot returned twice from raising `free` above the real number.
        if (index < 0 || static_cast<std::uint32_t>(index) >= kRingSlots || !busy[static_cast<std::size_t>(index)]) return;
        busy[static_cast<std::size_t>(index)] = false;
        ++free;
    }
};

// One message to the extension awaiting its reply.
struct WebViewIpc::Sent {
    enum class What { Ring, Batch, Piece, Bytes } what;
    std::weak_ptr<WebViewIpc> ipc;
    std::uint64_t generation = 0;
    std::shared_ptr<Ring> ring;  // the region whose slot it names
    int slot = -1;
    std::int64_t sent_us = 0;
    bool first_piece = false;
    std::int64_t shared_us = 0;  // for an answer's last piece (or its file): when it was shared
};

namespace {

double ms_between(std::int64_t from_us, std::int64_t to_us) {
    // A time of 0 stands for not reported, and a span that runs backwards counts as 0. From 2000
    // to 5500 microseconds gives 3.5 ms.
    return from_us > 0 && to_us >= from_us ? static_cast<double>(to_us - from_us) / 1000.0 : 0.0;
}

}  // namespace

// Takes m_mutex for a moment, so it must be called without it. Without a view the message is
// dropped and `sent` is destroyed, and delivered() is not called.
void WebViewIpc::send_to_extension(WebKitUserMessage* message, std::unique_ptr<Sent> sent) {
    WebKitWebView* view = nullptr;
    {
        std::lock_guard lock(m_mutex);
        view = m_detached ? nullptr : m_view;
    }
    if (!view) {
        // The message still has its floating reference; sinking it first makes the unref free it.
        g_object_ref_sink(message);
        g_object_unref(message);
        return;
    }
    sent->ipc = weak_from_this();
    sent->sent_us = g_get_monotonic_time();
    webkit_web_view_send_message_to_page(
        view, message, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Sent> sent(static_cast<Sent*>(data));
            GError* error = nullptr;
            WebKitUserMessage* reply = webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(source), result, &error);
            gboolean done = FALSE;
            std::array<std::int64_t, 4> times{};
            if (reply) {
                GVariant* params = webkit_user_message_get_parameters(reply);
                // A reply of another shape is treated like no reply: `done` stays false and the
                // times stay 0, instead of g_variant_get reading fields that are not there.
                if (params && g_variant_is_of_type(params, G_VARIANT_TYPE(web_extension::kReplyType))) {
                    gint64 t[4] = {0, 0, 0, 0};
                    g_variant_get(params, web_extension::kReplyType, &done, &t[0], &t[1], &t[2], &t[3]);
                    times = {t[0], t[1], t[2], t[3]};
                }
                g_object_unref(reply);
            }
            if (error) {
                log_warn(kLogTarget, "a delivery to the web process extension was not acknowledged: {}", error->message);
                g_error_free(error);
            }
            // Also called after an error, because this is what returns the slot and lowers the
            // in-flight count. If it were skipped, a few lost replies would stop the deliveries
            // for the rest of the load.
            if (auto ipc = sent->ipc.lock()) ipc->delivered(*sent, done, times);
        },
        sent.release());
}

// Books one acknowledged or failed message: it adds the stage times, gives back the slot and the
// place in the window, and schedules a flush if anything waits. Times are added even for an ended
// load; counters and slots change only when the generation still matches, since the new load has
// started its own from zero. Takes m_mutex, so the caller must not hold it.
void WebViewIpc::delivered(const Sent& sent, bool done, const std::array<std::int64_t, 4>& t) {
    const std::int64_t now = g_get_monotonic_time();
    const auto [received, array_us, copy_us, finished] = t;
    const double array_ms = array_us > 0 ? static_cast<double>(array_us) / 1000.0 : 0.0;
    const double copy_ms = copy_us > 0 ? static_cast<double>(copy_us) / 1000.0 : 0.0;
    std::lock_guard lock(m_mutex);
    switch (sent.what) {
        case Sent::What::Ring:
            if (sent.generation == m_generation && sent.ring && sent.ring == m_ring) {
                // From here on share_bytes queues answers for the slots and batches may use them.
                // On failure the region stays unused and memory files carry the bytes.
                m_ring->mapped = done;
                if (!done) log_warn(kLogTarget, "the web process extension could not map the shared region; bytes go in memory files");
            }
            break;
        case Sent::What::Batch:
            m_stats.batch_message.add(ms_between(sent.sent_us, received));
            m_stats.batch_array.add(array_ms);
            m_stats.batch_copy.add(copy_ms);
            // What is left of the extension's time once array and copy are taken out: received to
            // finished 8 ms, array 1 ms and copy 2 ms leave 5 ms for the page. Rounding that makes
            // it negative is cut to 0 by StageTimes::add.
            m_stats.batch_page.add(ms_between(received, finished) - array_ms - copy_ms);
            m_stats.batch_reply.add(ms_between(finished, now));
            m_stats.batch_round_trip.add(ms_between(sent.sent_us, now));
            if (sent.generation == m_generation && m_batches_in_flight > 0) --m_batches_in_flight;
            break;
        case Sent::What::Piece:
        case Sent::What::Bytes:
            m_stats.answer_message.add(ms_between(sent.sent_us, received));
            // Later pieces go into the array allocated for the first one, so they would only add
            // empty samples.
            if (sent.first_piece || sent.what == Sent::What::Bytes) m_stats.answer_array.add(array_ms);
            m_stats.answer_copy.add(copy_ms);
            m_stats.answer_reply.add(ms_between(finished, now));
            // shared_us is set for a file or the last piece alone, so an answer adds one transfer
            // time, measured from when it was shared until the final reply.
            if (sent.shared_us) m_stats.answer_transfer.add(ms_between(sent.shared_us, now));
            if (sent.what == Sent::What::Piece && sent.generation == m_generation && m_answer_slots > 0) --m_answer_slots;
            break;
    }
    if (sent.generation != m_generation) return;
    if (sent.ring && sent.ring == m_ring) m_ring->give_back(sent.slot);
    if (!m_outbox.empty() || !m_answers.empty()) schedule_flush_locked();
}

// The two tables give both the names and the order of the output, as ordered_json keeps insertion
// order. A new member of DeliveryStats is not reported until it has a row here.
ordered_json to_json(const DeliveryStats& s) {
    using Stats = DeliveryStats;
    static constexpr std::pair<const char*, std::uint64_t Stats::*> kCounts[] = {
        {"batches", &Stats::batches},
        {"batch_frames", &Stats::batch_frames},
        {"batch_bytes", &Stats::batch_bytes},
        {"batches_inline", &Stats::batches_inline},
        {"batches_in_ring", &Stats::batches_in_ring},
        {"batches_in_files", &Stats::batches_in_files},
        {"flushes_held", &Stats::flushes_held},
        {"answers", &Stats::answers},
        {"answer_bytes", &Stats::answer_bytes},
        {"answer_pieces", &Stats::answer_pieces},
        {"answers_in_files", &Stats::answers_in_files},
    };
    static constexpr std::pair<const char*, StageTimes Stats::*> kStages[] = {
        {"batch_prepare", &Stats::batch_prepare},   {"batch_message", &Stats::batch_message},
        {"batch_array", &Stats::batch_array},       {"batch_copy", &Stats::batch_copy},
        {"batch_page", &Stats::batch_page},         {"batch_reply", &Stats::batch_reply},
        {"batch_round_trip", &Stats::batch_round_trip}, {"answer_prepare", &Stats::answer_prepare},
        {"answer_message", &Stats::answer_message}, {"answer_array", &Stats::answer_array},
        {"answer_copy", &Stats::answer_copy},       {"answer_reply", &Stats::answer_reply},
        {"answer_transfer", &Stats::answer_transfer},
    };
    ordered_json out;
    for (const auto& [name, count] : kCounts) out[name] = s.*count;
    for (const auto& [name, stage] : kStages) {
        const StageTimes& t = s.*stage;
        out[name] = ordered_json{{"count", t.count}, {"total_ms", t.total_ms}, {"max_ms", t.max_ms}};
    }
    return out;
}

DeliveryStats WebViewIpc::delivery_stats() const {
    std::lock_guard lock(m_mutex);
    return m_stats;
}

// Read when a load opens its extension; a region already created stays in use.
void WebViewIpc::refuse_shared_region(bool refuse) {
    std::lock_guard lock(m_mutex);
    m_refuse_ring = refuse;
}

// ---------------------------------------------------------------------------------------------
// Per-view state

WebViewIpc::WebViewIpc(std::string label, WebKitWebView* view) : m_label(std::move(label)), m_view(view) {
    m_key = new_key();
}

WebViewIpc::~WebViewIpc() {
    if (m_poll) g_object_unref(m_poll);
}

// Ends the current load's state and starts the next with a new key. The raised generation turns
// away old channels, late replies and the old opening of the extension, which must call
// open_extension again. Ticket and reference numbers are not reset, so those of the old load are
// not handed out again.
void WebViewIpc::begin_load() {
    std::deque<Frame> dropped;
    std::vector<Listener> listeners;
    std::unordered_map<std::uint64_t, std::string> held;
    std::deque<SharedAnswer> answers;
    std::shared_ptr<Ring> ring;
    {
        std::lock_guard lock(m_mutex);
        ++m_generation;
        m_key = new_key();
        m_batches_in_flight = 0;
        m_answer_slots = 0;
        // The old contents are swapped into locals declared outside the lock's scope, so large
        // buffers and the mapping are released after m_mutex is free.
        ring.swap(m_ring);
        answers.swap(m_answers);
        held.swap(m_held_bytes);
        dropped.swap(m_outbox);
        listeners.swap(m_listeners);
        m_channels.clear();
        finish_poll_empty_locked();
    }
    // Subtracted directly and not through handed_over: these bytes were dropped, and no drain
    // callback should ask for more data for a page that is gone.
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

// Final counterpart of begin_load for a view that is going away. With m_detached set, later
// frames, held bytes and attempts to open the extension are refused, and send_to_extension no
// longer finds a view. The waiting poll is released without an answer.
void WebViewIpc::detach() {
    std::deque<Frame> dropped;
    std::vector<Listener> listeners;
    std::unordered_map<std::uint64_t, std::string> held;
    std::deque<SharedAnswer> answers;
    std::shared_ptr<Ring> ring;
    {
        std::lock_guard lock(m_mutex);
        m_detached = true;
        ++m_generation;
        ring.swap(m_ring);
        answers.swap(m_answers);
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

// Keeps the bytes until the page fetches them with the ticket or the load ends. Returns 0 once
// detached.
std::uint64_t WebViewIpc::hold_bytes(std::string bytes) {
    std::lock_guard lock(m_mutex);
    if (m_detached) return 0;
    std::uint64_t ticket = m_next_ticket++;
    m_held_bytes.emplace(ticket, std::move(bytes));
    return ticket;
}

// A ticket works once: the entry is removed as its bytes are moved out, so a second request for it
// finds nothing.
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
    // Cleared before the answer is given, so m_poll never points at a request that is already
    // finished.
    m_poll = nullptr;
    finish_ipc_request(poll, {Answer::Kind::ResolveBytes, {}});
    g_object_unref(poll);
}

// Parks the request until there are frames for it. With an empty outbox nothing is scheduled here;
// the next enqueue sees m_poll and does it.
void WebViewIpc::handle_poll(WebKitURISchemeRequest* request) {
    std::lock_guard lock(m_mutex);
    // A page keeps one poll open; a newer one replaces the older.
    finish_poll_empty_locked();
    m_poll = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request));
    if (!m_outbox.empty()) schedule_flush_locked();
}

bool WebViewIpc::open_extension(std::string_view key) {
    std::lock_guard lock(m_mutex);
    // An empty m_key means that no key could be drawn, and then nothing may open the extension.
    // The comparison takes the same time wherever the keys differ.
    if (m_detached || m_key.empty() || !constant_time_equal(key, m_key)) return false;
    // Opening twice in one load returns true but changes nothing, so messages in flight keep their
    // count and the region is not replaced under them.
    if (m_extension_generation != m_generation) {
        m_extension_generation = m_generation;
        m_batches_in_flight = 0;
        m_answer_slots = 0;
        open_ring_locked();
        // Frames queued before the page opened the extension go out now.
        finish_poll_empty_locked();
        if (!m_outbox.empty()) schedule_flush_locked();
    }
    return true;
}

// The load's shared region goes to the extension before anything names its slots; they are used
// once the extension says it mapped it (until then bulk bytes go in memory files of their own).
void WebViewIpc::open_ring_locked() {
    m_ring.reset();
    if (!m_view) return;
    if (m_refuse_ring) {
        log_warn(kLogTarget, "no shared region for the page's bytes: refused for a test");
        return;
    }
    auto region = platform::SharedRegion::create(web_extension::kRingMemoryName, kRingSlots * kRingSlotBytes);
    if (!region) {
        log_warn(kLogTarget, "no shared region for the page's bytes: {}", region.error());
        return;
    }
    // The message takes over the descriptor it carries, while the region keeps its own, hence the
    // duplicate.
    UniqueFd copy(::fcntl(region->fd(), F_DUPFD_CLOEXEC, 0));
    if (!copy) {
        log_warn(kLogTarget, "no shared region for the page's bytes: {}", std::strerror(errno));
        return;
    }
    auto ring = std::make_shared<Ring>();
    ring->region = std::move(region).value();
    m_ring = ring;
    GVariant* parameters = g_variant_new("(stu)", m_key.c_str(), static_cast<guint64>(kRingSlotBytes),
                                         static_cast<guint32>(kRingSlots));
    auto sent = std::make_unique<Sent>(Sent{Sent::What::Ring});
    sent->generation = m_generation;
    sent->ring = std::move(ring);
    WebKitUserMessage* message = message_with_fd(web_extension::kRing, parameters, std::move(copy));
    // Sent once this call has returned: sending takes the lock.
    auto self = weak_from_this();
    // A plain pointer keeps the lambda copyable. Ownership passes to the lambda when it runs, or
    // to the failure branch below when it was not accepted; exactly one of them may free it.
    auto* pending = sent.release();
    if (!MainThread::post([self, message, pending] {
            std::unique_ptr<Sent> owned(pending);
            auto ipc = self.lock();
            if (!ipc) {
                g_object_ref_sink(message);
                g_object_unref(message);
                return;
            }
            ipc->send_to_extension(message, std::move(owned));
        })) {
        delete pending;
        g_object_ref_sink(message);
        g_object_unref(message);
        // The extension will not hear of this region, so it is dropped and the load goes on with
        // memory files.
        m_ring.reset();
    }
}

bool WebViewIpc::extension_open() const {
    std::lock_guard lock(m_mutex);
    return !m_detached && m_extension_generation == m_generation;
}

// Passes a bytes answer to the extension and returns the reference the page will know it by. With
// the region mapped it moves the string into m_answers, to be cut into pieces by later flushes;
// otherwise it copies it into a memory file. When it returns nothing, `bytes` is unchanged.
std::optional<std::uint64_t> WebViewIpc::share_bytes(std::string& bytes) {
    {
        std::lock_guard lock(m_mutex);
        if (m_detached || !m_view || m_extension_generation != m_generation) return std::nullopt;
        if (m_ring && m_ring->mapped) {
            const std::uint64_t ref = m_next_shared++;
            ++m_stats.answers;
            m_stats.answer_bytes += bytes.size();
            m_answers.push_back(SharedAnswer{ref, std::move(bytes), 0, g_get_monotonic_time()});
            schedule_flush_locked();
            return ref;
        }
    }
    // Without the shared region: a memory file of its own.
    const std::int64_t started = g_get_monotonic_time();
    // Created without the lock, because copying a large answer would hold up the other threads.
    // The load may end meanwhile, so share() checks the state again.
    auto file = platform::sealed_memory_file(web_extension::kBytesMemoryName, bytes);
    if (!file) {
        log_warn(kLogTarget, "bytes answer sent in the answer instead: {}", file.error());
        return std::nullopt;
    }
    {
        std::lock_guard lock(m_mutex);
        m_stats.answer_prepare.add(ms_between(started, g_get_monotonic_time()));
        ++m_stats.answers;
        m_stats.answer_bytes += bytes.size();
    }
    return share(std::move(*file), bytes.size());
}

std::optional<std::uint64_t> WebViewIpc::share_file(const UniqueFd& file, std::uint64_t length) {
    if (!extension_open()) return std::nullopt;
    // The caller keeps its descriptor and can still read the file if sharing fails.
    UniqueFd copy(::fcntl(file.get(), F_DUPFD_CLOEXEC, 0));
    if (!copy) return std::nullopt;
    {
        std::lock_guard lock(m_mutex);
        ++m_stats.answers;
        m_stats.answer_bytes += length;
    }
    return share(std::move(copy), length);
}

// Sends a whole answer as one descriptor, outside the slots and the batch window. Key, reference
// and generation are read under one lock so they belong to the same load; the sending follows
// after its release because send_to_extension locks again. The returned reference does not wait
// for the extension's reply.
std::optional<std::uint64_t> WebViewIpc::share(UniqueFd file, std::uint64_t length) {
    std::string key;
    std::uint64_t ref = 0;
    auto sent = std::make_unique<Sent>(Sent{Sent::What::Bytes});
    {
        std::lock_guard lock(m_mutex);
        if (m_detached || !m_view || m_extension_generation != m_generation) return std::nullopt;
        key = m_key;
        ref = m_next_shared++;
        ++m_stats.answers_in_files;
        sent->generation = m_generation;
    }
    sent->shared_us = g_get_monotonic_time();
    GVariant* parameters = g_variant_new("(stt)", key.c_str(), static_cast<guint64>(ref), static_cast<guint64>(length));
    send_to_extension(message_with_fd(web_extension::kBytes, parameters, std::move(file)), std::move(sent));
    return ref;
}

// Gives the same target for the same id as long as a Channel or a queued frame still holds it, so
// copies share one frame numbering, one byte count and one drain callback. The map holds weak
// references and does not keep a target alive.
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

// Queues one frame for the channel's page. True means queued, not delivered; false means that the
// load has ended or the view is detached. With neither a poll nor the extension there, the frame
// waits for handle_poll or open_extension to schedule the flush.
bool WebViewIpc::enqueue(const std::shared_ptr<ChannelTarget>& target, FrameKind kind, std::string payload) {
    std::lock_guard lock(m_mutex);
    if (m_detached || target->generation != m_generation) return false;
    // Numbered under the same lock that appends the frame, so the order in m_outbox is the order
    // of the indexes even with several sending threads.
    std::uint32_t index = target->next_index.fetch_add(1);
    // Counts the payload without its header, the same amount that handed_over or a drop subtracts
    // later.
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
    // If the loop does not take the call, the flag is cleared again; left set, it would block
    // every later flush.
    if (!MainThread::post([self] {
            if (auto ipc = self.lock()) ipc->flush();
        }))
        m_flush_scheduled = false;
}

void WebViewIpc::flush() {
    bool to_extension = false;
    {
        std::lock_guard lock(m_mutex);
        // Cleared before anything is sent, so frames queued by drain callbacks during this flush
        // can schedule the next one.
        m_flush_scheduled = false;
        if (m_detached) return;
        to_extension = m_extension_generation == m_generation && m_view;
    }
    if (!to_extension) return flush_poll();
    // Ends when both queues are empty or what remains must wait for a reply; delivered() then
    // schedules the next flush.
    while (flush_one_to_extension()) {
    }
    std::lock_guard lock(m_mutex);
    if (!m_outbox.empty() && m_batches_in_flight >= kMaxBatchesInFlight) ++m_stats.flushes_held;
}

// Sends one batch of frames or one piece of an answer, whichever may go (taking turns when both
// may); false when neither can go now.
bool WebViewIpc::flush_one_to_extension() {
    std::vector<Frame> batch;
    std::optional<SharedAnswer> answer;
    std::size_t piece = 0;
    std::shared_ptr<Ring> ring;
    int slot = -1;
    std::string key;
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(m_mutex);
        if (m_detached || !m_view || m_extension_generation != m_generation) return false;
        const bool ring_ready = m_ring && m_ring->mapped;
        const bool slot_free = ring_ready && m_ring->free > 0;
        const bool batch_may = !m_outbox.empty() && m_batches_in_flight < kMaxBatchesInFlight;
        const bool piece_may = !m_answers.empty() && slot_free && m_answer_slots < kMaxAnswerSlots;
        key = m_key;
        generation = m_generation;
        // When both may go, m_answer_turn alternates them, so a long answer does not hold up the
        // channels and a busy channel does not hold up the answers.
        if (piece_may && (!batch_may || m_answer_turn)) {
            answer = std::move(m_answers.front());
            m_answers.pop_front();
            // Cuts the answer at slot size: with slots of 4 bytes, an answer of 10 would go as 4,
            // 4 and 2.
            piece = std::min(kRingSlotBytes, answer->bytes.size() - answer->next);
            ring = m_ring;
            slot = ring->take();
            ++m_answer_slots;
            m_answer_turn = false;
        } else if (batch_may) {
            // A batch fills a slot; without a free one it goes inside the message. One frame
            // larger than a slot goes in a memory file of its own whether or not the region is
            // there: no slot will ever hold it, and the frames behind it wait for it.
            const std::size_t limit = slot_free ? kRingSlotBytes : ring_ready ? kInlineBatchBytes : kMaxExtensionBatchBytes;
            const std::size_t first = m_outbox.front().payload.size() + kFrameHeaderBytes;
            const bool oversize = first > kRingSlotBytes;
            if (!oversize && first > limit) return false;  // it waits for a slot, which comes back
            std::size_t total = 0;
            // The first frame goes in whatever its size, or an oversize one would block the queue
            // for ever. Later ones must fit with their headers: for a limit of 100 and payloads of
            // 40, 30 and 20, the first two take 53 + 43 = 96, and the third, needing 33, stays
            // behind.
            while (!m_outbox.empty() && (batch.empty() || total + m_outbox.front().payload.size() + kFrameHeaderBytes <= limit)) {
                total += m_outbox.front().payload.size() + kFrameHeaderBytes;
                batch.push_back(std::move(m_outbox.front()));
                m_outbox.pop_front();
            }
            // A batch this large that is not oversize was gathered under the slot limit, so a slot
            // is free. The size test has to agree with the one in push_batch: a batch sent inline
            // names no slot, and one taken for it would not come back.
            if (ring_ready && !oversize && total > kInlineBatchBytes) {
                ring = m_ring;
                slot = ring->take();
            }
            ++m_batches_in_flight;
            m_answer_turn = true;
        } else {
            return false;
        }
    }
    if (answer) {
        push_piece(*answer, piece, std::move(ring), slot, key, generation);
        if (answer->next < answer->bytes.size()) {
            std::lock_guard lock(m_mutex);
            // Back to the front, so the pieces of an answer stay in order. If the load ended while
            // the lock was released, the rest is dropped with it.
            if (generation == m_generation) m_answers.push_front(std::move(*answer));
        }
        return true;
    }
    push_batch(std::move(batch), std::move(ring), slot, key, generation);
    return true;
}

void WebViewIpc::flush_poll() {
    WebKitURISchemeRequest* poll = nullptr;
    std::vector<Frame> batch;
    {
        std::lock_guard lock(m_mutex);
        if (m_outbox.empty() || m_detached || !m_poll) return;
        std::size_t total = 0;
        while (!m_outbox.empty() && (batch.empty() || total + m_outbox.front().payload.size() <= kMaxBatchBytes)) {
            total += m_outbox.front().payload.size() + kFrameHeaderBytes;
            batch.push_back(std::move(m_outbox.front()));
            m_outbox.pop_front();
        }
        poll = m_poll;
        // A poll carries one batch. Frames left over stay in m_outbox until the page's next poll
        // schedules another flush.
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
        // A moved-from string has no promised contents, so the chunk starts again from a new one.
        chunk = std::string();
    };
    for (auto& frame : batch) {
        put_u32(chunk, frame.target->id);
        put_u32(chunk, frame.index);
        chunk.push_back(static_cast<char>(frame.kind));
        put_u32(chunk, static_cast<std::uint32_t>(frame.payload.size()));
        // Called without m_mutex held, and before the payload is moved away below, while its size
        // can still be read.
        frame.target->handed_over(frame.payload.size());
        if (frame.payload.size() >= 64 * 1024) {
            // The chunk ends with this frame's header, so it must enter the stream before the
            // payload does.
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

// Packs the frames and sends them by one of three ways: inside the message up to
// kInlineBatchBytes, in the slot taken for them, or in a memory file. The place in the window was
// already counted by flush_one_to_extension, so each way out has to lead to delivered().
void WebViewIpc::push_batch(std::vector<Frame> batch, std::shared_ptr<Ring> ring, int slot, const std::string& key,
                            std::uint64_t generation) {
    const std::int64_t started = g_get_monotonic_time();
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
        frame.target->handed_over(frame.payload.size());
        parts.emplace_back(h, kFrameHeaderBytes);
        parts.emplace_back(frame.payload);
        total += kFrameHeaderBytes + frame.payload.size();
    }

    GVariant* empty = nullptr;
    WebKitUserMessage* message = nullptr;
    std::uint64_t* where = nullptr;
    if (total <= kInlineBatchBytes) {
        auto* joined = new std::string();
        joined->reserve(total);
        for (auto part : parts) joined->append(part);
        // The variant takes over `joined` and deletes it through free_string, so the bytes are not
        // copied again here.
        GVariant* bytes = g_variant_new_from_data(G_VARIANT_TYPE_BYTESTRING, joined->data(), joined->size(), TRUE,
                                                  free_string, joined);
        message = webkit_user_message_new(
            web_extension::kBatch, g_variant_new("(st@ayi)", key.c_str(), static_cast<guint64>(total), bytes, -1));
        where = &m_stats.batches_inline;
        slot = -1;
    } else if (ring && slot >= 0) {
        // Written without the lock: the slot is marked busy, so no other batch or piece is given
        // it. `total` fits because the batch was gathered under a limit of one slot.
        char* out = ring->slot(slot);
        for (auto part : parts) {
            std::memcpy(out, part.data(), part.size());
            out += part.size();
        }
        empty = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, nullptr, 0, 1);
        message = webkit_user_message_new(
            web_extension::kBatch, g_variant_new("(st@ayi)", key.c_str(), static_cast<guint64>(total), empty, slot));
        where = &m_stats.batches_in_ring;
    } else {
        auto file = platform::sealed_memory_file(web_extension::kBatchMemoryName, parts);
        if (!file) {
            // Nothing else can carry them now; the page's channels see a gap and stall, as after a
            // lost poll answer. Rare enough (out of memory) to be only logged.
            log_error(kLogTarget, "a batch of {} channel frames is lost: {}", batch.size(), file.error());
            // No message goes out, so no reply will come; booking the failure here frees the place
            // in the window.
            delivered(Sent{Sent::What::Batch, {}, generation, std::move(ring), slot}, false, {});
            return;
        }
        empty = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, nullptr, 0, 1);
        message = message_with_fd(web_extension::kBatch,
                                  g_variant_new("(st@ayi)", key.c_str(), static_cast<guint64>(total), empty, -1),
                                  std::move(*file));
        where = &m_stats.batches_in_files;
        slot = -1;
    }
    {
        std::lock_guard lock(m_mutex);
        ++m_stats.batches;
        // `where` points into m_stats, which is why it is followed only under the lock.
        ++*where;
        m_stats.batch_frames += batch.size();
        m_stats.batch_bytes += total;
        m_stats.batch_prepare.add(ms_between(started, g_get_monotonic_time()));
    }
    auto sent = std::make_unique<Sent>(Sent{Sent::What::Batch});
    sent->generation = generation;
    sent->ring = std::move(ring);
    sent->slot = slot;
    send_to_extension(message, std::move(sent));
}

// Copies the next `length` bytes of the answer into its slot and announces them. `next` is both
// the offset of this piece and the count already sent: an answer of 10 bytes in slots of 4 goes
// out at offsets 0, 4 and 8, and the third call sees next == 10 and is the last.
void WebViewIpc::push_piece(SharedAnswer& answer, std::size_t length, std::shared_ptr<Ring> ring, int slot,
                            const std::string& key, std::uint64_t generation) {
    const std::int64_t started = g_get_monotonic_time();
    const std::size_t offset = answer.next;
    std::memcpy(ring->slot(slot), answer.bytes.data() + offset, length);
    answer.next += length;
    const bool last = answer.next == answer.bytes.size();
    GVariant* parameters = g_variant_new("(stttut)", key.c_str(), static_cast<guint64>(answer.ref),
                                         static_cast<guint64>(answer.bytes.size()), static_cast<guint64>(offset),
                                         static_cast<guint32>(slot), static_cast<guint64>(length));
    {
        std::lock_guard lock(m_mutex);
        ++m_stats.answer_pieces;
        m_stats.answer_prepare.add(ms_between(started, g_get_monotonic_time()));
    }
    auto sent = std::make_unique<Sent>(Sent{Sent::What::Piece});
    sent->generation = generation;
    sent->ring = std::move(ring);
    sent->slot = slot;
    sent->first_piece = offset == 0;
    if (last) {
        sent->shared_us = answer.shared_us;
        answer.bytes = std::string();  // all of it is in slots now
        // With size and `next` both 0, the caller's test for a remainder fails and the answer is
        // not queued again.
        answer.next = 0;
    }
    send_to_extension(webkit_user_message_new(web_extension::kPiece, parameters), std::move(sent));
}

std::uint32_t WebViewIpc::add_listener(std::string event, Channel channel) {
    std::lock_guard lock(m_mutex);
    std::uint32_t id = m_next_listener++;
    m_listeners.push_back(Listener{std::move(event), id, std::move(channel)});
    return id;
}

// Both the event and the id have to match; an id given with another event's name removes nothing.
void WebViewIpc::remove_listener(std::string_view event, std::uint32_t id) {
    std::lock_guard lock(m_mutex);
    std::erase_if(m_listeners, [&](const Listener& l) { return l.id == id && l.event == event; });
}

void WebViewIpc::emit(std::string_view event, const ordered_json& payload) {
    std::vector<Listener> targets;
    {
        std::lock_guard lock(m_mutex);
        // Matching listeners are copied under the lock and served after it, because sending takes
        // m_mutex in enqueue. A listener removed in between can still get this event. Channels of
        // an ended load refuse the frame by themselves.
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
