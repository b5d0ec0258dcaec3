// The framework's web process extension: loaded by WebKit into the page's process, it gives the
// top frame of an embedded page a way to receive bytes from the host through shared memory,
// without base64 or the custom scheme's copies. The host hands it, once per load, a shared region
// that it fills again and again (its pages stay in place on both sides), and names in each message
// which slot of it holds what; the extension copies the bytes once into an ArrayBuffer that the
// page's own JavaScript context allocated (an ArrayBuffer over outside memory would need the
// engine's typed-array cage switched off, which this engine refuses).
//
// Exposed, to the host's bootstrap script only (it takes the global and deletes it before any
// page script runs): __VANTORELLE_NATIVE__ = { open(key, deliver, opened), take(key, ref, length, done) }.
//   open   asks the host for this load's channel deliveries; every batch of frames then goes to
//          deliver(ArrayBuffer); opened(bool) tells whether the host accepted the key.
//   take   hands over the bytes of an answer the host announced by `ref` and `length`:
//          done(Uint8Array), or done(null) when they are not to be had (wrong key, lost,
//          unreadable). When the bytes are still on their way the page's array is allocated
//          at once, for them to go straight into.
// Nothing is defined in sub-frames, in frames of other origins, or in other script worlds; every
// delivery carries the key of the load it was meant for, and a key that is not the page's own
// gets nothing.
//
// Built without the host's libraries: WebKit, GLib and the C library only.

#include "framework/huge_pages.h"
#include "framework/web_extension/stale_answers.h"
#include "framework/web_extension_protocol.h"

#include <gio/gunixfdlist.h>
#include <glib.h>
#include <jsc/jsc.h>
#include <webkit2/webkit-web-extension.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>

namespace {

namespace protocol = vantorelle::framework::web_extension;

// Bytes the page has not taken, or whose pieces stopped coming, this long are dropped (a page
// whose answer went astray must not hold memory for the rest of its life), and the page's call
// waiting for them is told (stale_answers.h).
constexpr gint64 kPendingLifetimeUs = protocol::kAnswerLifetimeUs;
// A ring larger than this is refused (the host sends a few MiB).
constexpr std::uint64_t kMaxRingBytes = 256ull * 1024 * 1024;
// Channel batches are copied one after another into arrays of this size, each batch handed to the
// page as a view of its part. A fresh array per batch is fresh memory, whose every 4 KiB page
// faults on its first write: that was most of a batch's time in the web process, and a large
// array is written under huge-page advice, faulting once per 2 MiB. A view the page keeps keeps
// its whole array alive, as a frame kept today keeps its batch's.
constexpr std::size_t kBatchArenaBytes = 8 * 1024 * 1024;

std::string g_origin;

// What the extension spent on one message from the host: when it had it (microseconds of the
// monotonic clock), and how long it took to allocate the page's array and to copy into it.
struct Times {
    gint64 received = g_get_monotonic_time();
    gint64 array_us = 0;
    gint64 copy_us = 0;
};

// Adds the time until the end of its scope to one of the figures.
class Timed {
public:
    explicit Timed(gint64& into) : m_into(into) {}
    ~Timed() { m_into += g_get_monotonic_time() - m_start; }
    Timed(const Timed&) = delete;
    Timed& operator=(const Timed&) = delete;

private:
    gint64& m_into;
    gint64 m_start = g_get_monotonic_time();
};

// Answers a host message with the outcome and the times; takes the message over.
void reply(WebKitUserMessage* message, bool done, const Times& t) {
    if (!message) return;
    webkit_user_message_send_reply(
        message, webkit_user_message_new(webkit_user_message_get_name(message),
                                         g_variant_new(protocol::kReplyType, done, t.received, t.array_us, t.copy_us,
                                                       static_cast<gint64>(g_get_monotonic_time()))));
    g_object_unref(message);
}

// The bytes of one answer while the page has not taken them: the page's array, allocated once
// (when the page asks for the answer, or with its first piece) and filled piece by piece from the
// ring; or the file that holds all of them, read once the page takes them.
struct Pending {
    std::string key;
    std::uint64_t length = 0;
    JSCValue* array = nullptr;
    std::uint64_t filled = 0;  // bytes of the array copied from pieces
    int fd = -1;
    bool broken = false;                   // a piece was missing or could not be copied
    WebKitUserMessage* message = nullptr;  // a file's message, replied to once handed over
    Times times;                           // that message's times
    gint64 array_us = 0;                   // allocating the array ahead of the bytes
    protocol::AnswerClock clock;           // when it was first heard of, and its latest bytes came

    bool complete() const { return broken || fd >= 0 || (array && filled == length); }
    // Allocated ahead of the bytes, nothing in it yet.
    bool waiting_for_bytes(const char* for_key, std::uint64_t total) const;
    void release(bool done) {
        if (fd >= 0) close(fd);
        fd = -1;
        if (array) g_object_unref(array);
        array = nullptr;
        reply(message, done, times);
        message = nullptr;
    }
};

struct Waiter {
    std::string key;
    JSCValue* done = nullptr;
    gint64 since_us = 0;  // when the page asked
};

// The load's shared region, mapped for reading.
struct Ring {
    const char* data = nullptr;
    std::uint64_t size = 0;
    std::uint64_t slot_size = 0;
    std::uint32_t slots = 0;

    const char* slot(std::uint32_t index, std::uint64_t length) const {
        if (!data || index >= slots || length > slot_size) return nullptr;
        return data + index * slot_size;
    }
    void unmap() {
        if (data) munmap(const_cast<char*>(data), size);
        *this = Ring{};
    }
};

// The array the next channel batches are copied into, and how much of it they took.
struct BatchArena {
    JSCValue* array = nullptr;
    JSCValue* buffer = nullptr;
    char* data = nullptr;
    std::size_t used = 0;

    void release() {
        if (array) g_object_unref(array);
        if (buffer) g_object_unref(buffer);
        array = buffer = nullptr;
        data = nullptr;
        used = 0;
    }
};

// What the extension knows about one page: its top frame's current document.
struct PageState {
    WebKitWebPage* page = nullptr;
    std::uint64_t epoch = 0;  // one per document of the top frame
    JSCContext* context = nullptr;
    std::string key;  // given by open
    JSCValue* deliver = nullptr;
    Ring ring;
    BatchArena arena;
    std::unordered_map<std::uint64_t, Pending> pending;
    std::unordered_map<std::uint64_t, Waiter> waiters;
    gint64 last_delivery_us = 0;  // when the latest bytes of any answer came

    void reset() {
        ++epoch;
        for (auto& [ref, p] : pending) p.release(false);
        pending.clear();
        for (auto& [ref, w] : waiters) g_object_unref(w.done);
        waiters.clear();
        last_delivery_us = 0;
        if (deliver) g_object_unref(deliver);
        deliver = nullptr;
        arena.release();
        if (context) g_object_unref(context);
        context = nullptr;
        ring.unmap();
        key.clear();
    }
    ~PageState() { reset(); }
};

// The page a native function belongs to, and the document it was made for.
struct Binding {
    std::weak_ptr<PageState> state;
    std::uint64_t epoch = 0;

    std::shared_ptr<PageState> live() const {
        auto s = state.lock();
        return s && s->epoch == epoch ? s : nullptr;
    }
};

std::shared_ptr<PageState> state_of(WebKitWebPage* page) {
    auto* holder = static_cast<std::shared_ptr<PageState>*>(g_object_get_data(G_OBJECT(page), "vantorelle-state"));
    if (holder) return *holder;
    auto* fresh = new std::shared_ptr<PageState>(std::make_shared<PageState>());
    (*fresh)->page = page;
    g_object_set_data_full(G_OBJECT(page), "vantorelle-state", fresh,
                           [](gpointer p) { delete static_cast<std::shared_ptr<PageState>*>(p); });
    return *fresh;
}

bool same_key(const std::string& a, const char* b) {
    if (!b) return false;
    const std::size_t n = std::strlen(b);
    if (a.empty() || a.size() != n) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < n; ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

bool Pending::waiting_for_bytes(const char* for_key, std::uint64_t total) const {
    return array && !broken && fd < 0 && filled == 0 && length == total && same_key(key, for_key);
}

// Copies `length` bytes of the file into `out`. A sealed memory file that cannot shrink is
// mapped; anything else (a file that another process could truncate under a mapping) is read.
bool copy_from(int fd, std::uint64_t length, void* out) {
    if (length == 0) return true;
    struct stat st {};
    if (fstat(fd, &st) != 0 || static_cast<std::uint64_t>(st.st_size) < length) return false;
    const int seals = fcntl(fd, F_GET_SEALS);
    if (seals >= 0 && (seals & F_SEAL_SHRINK) && (seals & F_SEAL_WRITE)) {
        void* map = mmap(nullptr, length, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
        if (map == MAP_FAILED) return false;
        std::memcpy(out, map, length);
        munmap(map, length);
        return true;
    }
    auto* dest = static_cast<char*>(out);
    std::uint64_t done = 0;
    while (done < length) {
        const ssize_t n = pread(fd, dest + done, length - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::uint64_t>(n);
    }
    return true;
}

// A Uint8Array of `length` bytes in the page's context, and where its bytes live; null when the
// context cannot allocate it.
JSCValue* new_array(JSCContext* context, std::uint64_t length, char** data) {
    JSCValue* array = jsc_value_new_typed_array(context, JSC_TYPED_ARRAY_UINT8, static_cast<gsize>(length));
    if (!array) return nullptr;
    gsize size = 0;
    *data = length ? static_cast<char*>(jsc_value_typed_array_get_data(array, &size)) : nullptr;
    if (length && (!*data || size != length)) {
        g_object_unref(array);
        return nullptr;
    }
    if (length) vantorelle::framework::advise_huge_pages(*data, length);
    return array;
}

// Copies the bytes (from memory, or else from the file) to `out`, which `value` shows the page;
// answers `value`, or null (and lets `value` go) when the file cannot be read.
JSCValue* filled(JSCValue* value, char* out, std::uint64_t length, int fd, const void* data, Times& times) {
    bool ok = false;
    {
        Timed timed(times.copy_us);
        ok = data ? (std::memcpy(out, data, length), true) : fd >= 0 && copy_from(fd, length, out);
    }
    if (ok) return value;
    g_object_unref(value);
    return nullptr;
}

// A Uint8Array holding the bytes (from memory, or else from the file), or null.
JSCValue* new_bytes(JSCContext* context, std::uint64_t length, int fd, const void* data, Times& times) {
    char* out = nullptr;
    JSCValue* array = nullptr;
    {
        Timed timed(times.array_us);
        array = new_array(context, length, &out);
    }
    if (!array || length == 0) return array;
    return filled(array, out, length, fd, data, times);
}

void call(JSCContext* context, JSCValue* function, JSCValue* argument) {
    JSCValue* result = argument ? jsc_value_function_call(function, JSC_TYPE_VALUE, argument, G_TYPE_NONE)
                                : jsc_value_function_call(function, G_TYPE_NONE);
    if (result) g_object_unref(result);
    if (JSCException* e = jsc_context_get_exception(context)) {
        g_warning("vantorelle web extension: a page callback threw: %s", jsc_exception_get_message(e));
        jsc_context_clear_exception(context);
    }
}

void call_with_null(JSCContext* context, JSCValue* function) {
    JSCValue* null = jsc_value_new_null(context);
    call(context, function, null);
    g_object_unref(null);
}

// Hands a complete answer to a waiting callback (and forgets the answer).
void hand_over(PageState& s, std::uint64_t ref, Pending pending, JSCValue* done) {
    JSCValue* bytes = nullptr;
    if (pending.fd >= 0 && pending.array) {
        // The array was allocated ahead: the file is read into it.
        gsize size = 0;
        void* data = jsc_value_typed_array_get_data(pending.array, &size);
        Timed timed(pending.times.copy_us);
        if (data && size == pending.length && copy_from(pending.fd, pending.length, data))
            bytes = JSC_VALUE(g_object_ref(pending.array));
    } else if (pending.fd >= 0) {
        bytes = new_bytes(s.context, pending.length, pending.fd, nullptr, pending.times);
    } else if (pending.array && !pending.broken) {
        bytes = JSC_VALUE(g_object_ref(pending.array));
    }
    if (bytes) {
        call(s.context, done, bytes);
        g_object_unref(bytes);
    } else {
        g_warning("vantorelle web extension: the bytes of answer %llu could not be read",
                  static_cast<unsigned long long>(ref));
        call_with_null(s.context, done);
    }
    pending.release(bytes != nullptr);
}

// Answers that stopped coming, or that the page has not taken, are dropped; a call waiting for
// one gets null (the page's call fails) rather than waiting for ever.
void drop_stale(PageState& s) {
    if (s.pending.empty() && s.waiters.empty()) return;
    JSCContext* context = s.context ? JSC_CONTEXT(g_object_ref(s.context)) : nullptr;
    protocol::drop_stale_answers(
        s.pending, s.waiters, g_get_monotonic_time(), s.last_delivery_us, kPendingLifetimeUs,
        [](Pending& p) { p.release(false); },
        [&](Waiter& w) {
            g_warning("vantorelle web extension: the bytes of an answer stopped coming; its call fails");
            if (context) call_with_null(context, w.done);
            g_object_unref(w.done);
        });
    if (context) g_object_unref(context);
}

// A complete answer goes to the callback already waiting for it, if any; else it waits.
void settle(PageState& s, std::uint64_t ref) {
    auto it = s.pending.find(ref);
    auto waiter = s.waiters.find(ref);
    if (it == s.pending.end() || !it->second.complete() || waiter == s.waiters.end()) return;
    Waiter w = waiter->second;
    s.waiters.erase(waiter);
    Pending pending = it->second;
    s.pending.erase(it);
    if (same_key(w.key, pending.key.c_str())) {
        hand_over(s, ref, pending, w.done);
    } else {
        pending.release(false);
        call_with_null(s.context, w.done);
    }
    g_object_unref(w.done);
}

// ---------------------------------------------------------------------------------------------
// The page's functions

// The largest answer whose array is allocated when the page asks for it (a larger one is
// allocated when its bytes come, if the page's context can).
constexpr double kMaxAheadBytes = 4.0 * 1024 * 1024 * 1024;

void native_take(const char* key, double ref_number, double length_number, JSCValue* done, gpointer data) {
    auto state = static_cast<Binding*>(data)->live();
    if (!state || !state->context || !jsc_value_is_function(done)) return;
    if (!(ref_number >= 1 && ref_number <= 9007199254740991.0) || !key || !*key) {
        call_with_null(state->context, done);
        return;
    }
    const auto ref = static_cast<std::uint64_t>(ref_number);
    drop_stale(*state);
    auto it = state->pending.find(ref);
    if (it != state->pending.end() && !same_key(it->second.key, key)) {
        call_with_null(state->context, done);
        return;
    }
    // Not here yet, or not all of it: the answer may overtake its bytes.
    if (state->waiters.count(ref)) {
        call_with_null(state->context, done);
        return;
    }
    const gint64 now = g_get_monotonic_time();
    state->waiters[ref] = Waiter{key, JSC_VALUE(g_object_ref(done)), now};
    if (it == state->pending.end() && length_number >= 1 && length_number <= kMaxAheadBytes) {
        // The bytes are on their way: the page's array is allocated now, from the page's own
        // call, so that they go straight into it.
        Pending ahead;
        ahead.key = key;
        ahead.length = static_cast<std::uint64_t>(length_number);
        ahead.clock.since_us = now;
        char* unused = nullptr;
        {
            Timed timed(ahead.array_us);
            ahead.array = new_array(state->context, ahead.length, &unused);
        }
        if (ahead.array) state->pending.emplace(ref, ahead);
    }
    settle(*state, ref);
}

struct OpenReply {
    Binding binding;
    JSCValue* opened;
};

void on_open_reply(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<OpenReply> reply(static_cast<OpenReply*>(data));
    GError* error = nullptr;
    WebKitUserMessage* answer = webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, &error);
    bool accepted = false;
    if (answer) {
        GVariant* params = webkit_user_message_get_parameters(answer);
        if (params && g_variant_is_of_type(params, G_VARIANT_TYPE("(b)"))) {
            gboolean b = FALSE;
            g_variant_get(params, "(b)", &b);
            accepted = b;
        }
        g_object_unref(answer);
    }
    if (error) g_error_free(error);
    auto state = reply->binding.live();
    if (state && state->context) {
        if (!accepted) {
            if (state->deliver) g_object_unref(state->deliver);
            state->deliver = nullptr;
        }
        JSCValue* flag = jsc_value_new_boolean(state->context, accepted);
        call(state->context, reply->opened, flag);
        g_object_unref(flag);
    }
    g_object_unref(reply->opened);
}

void native_open(const char* key, JSCValue* deliver, JSCValue* opened, gpointer data) {
    const Binding& binding = *static_cast<Binding*>(data);
    auto state = binding.live();
    if (!state || !state->context || !key || !*key || !jsc_value_is_function(deliver) || !jsc_value_is_function(opened))
        return;
    // One open per document.
    if (state->deliver) {
        call(state->context, opened, nullptr);
        return;
    }
    state->key = key;
    state->deliver = JSC_VALUE(g_object_ref(deliver));
    WebKitUserMessage* message = webkit_user_message_new(protocol::kOpen, g_variant_new("(s)", key));
    webkit_web_page_send_message_to_view(state->page, message, nullptr, on_open_reply,
                                         new OpenReply{binding, JSC_VALUE(g_object_ref(opened))});
}

void install_functions(PageState& s) {
    JSCValue* object = jsc_value_new_object(s.context, nullptr, nullptr);
    auto binding = [&] { return new Binding{state_of(s.page), s.epoch}; };
    auto release = [](gpointer p) { delete static_cast<Binding*>(p); };
    JSCValue* open = jsc_value_new_function(s.context, "open", G_CALLBACK(native_open), binding(), release, G_TYPE_NONE,
                                            3, G_TYPE_STRING, JSC_TYPE_VALUE, JSC_TYPE_VALUE);
    JSCValue* take = jsc_value_new_function(s.context, "take", G_CALLBACK(native_take), binding(), release, G_TYPE_NONE,
                                            4, G_TYPE_STRING, G_TYPE_DOUBLE, G_TYPE_DOUBLE, JSC_TYPE_VALUE);
    jsc_value_object_set_property(object, "open", open);
    jsc_value_object_set_property(object, "take", take);
    jsc_context_set_value(s.context, protocol::kNativeGlobal, object);
    g_object_unref(open);
    g_object_unref(take);
    g_object_unref(object);
}

// ---------------------------------------------------------------------------------------------
// Messages from the host

int first_fd(WebKitUserMessage* message) {
    GUnixFDList* fds = webkit_user_message_get_fd_list(message);
    if (!fds || g_unix_fd_list_get_length(fds) < 1) return -1;
    GError* error = nullptr;
    int fd = g_unix_fd_list_get(fds, 0, &error);  // a duplicate, ours to close
    if (error) g_error_free(error);
    return fd;
}

// The load's shared region: mapped for reading, once its seals show that it cannot shrink under
// the mapping.
bool on_ring(PageState& s, WebKitUserMessage* message) {
    GVariant* params = webkit_user_message_get_parameters(message);
    if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE("(stu)"))) return false;
    const char* key = nullptr;
    guint64 slot_size = 0;
    guint32 slots = 0;
    g_variant_get(params, "(&stu)", &key, &slot_size, &slots);
    if (!s.context || !same_key(s.key, key) || s.ring.data || slots == 0 || slot_size == 0 ||
        slot_size > kMaxRingBytes / slots)
        return false;
    const int fd = first_fd(message);
    if (fd < 0) return false;
    const std::uint64_t size = slot_size * slots;
    struct stat st {};
    const int seals = fcntl(fd, F_GET_SEALS);
    bool ok = fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) >= size && seals >= 0 &&
              (seals & F_SEAL_SHRINK);
    if (ok) {
        void* map = mmap(nullptr, size, PROT_READ, MAP_SHARED | MAP_POPULATE, fd, 0);
        ok = map != MAP_FAILED;
        if (ok) s.ring = Ring{static_cast<const char*>(map), size, slot_size, slots};
    }
    close(fd);
    if (!ok) g_warning("vantorelle web extension: the host's shared region cannot be used");
    return ok;
}

// The pending answer `ref` begun anew: whatever was there under the reference is dropped.
std::unordered_map<std::uint64_t, Pending>::iterator begin_pending(PageState& s, std::uint64_t ref, const char* key,
                                                                   std::uint64_t length, gint64 arrived) {
    if (auto old = s.pending.find(ref); old != s.pending.end()) {
        old->second.release(false);
        s.pending.erase(old);
    }
    Pending fresh;
    fresh.key = key;
    fresh.length = length;
    fresh.clock.since_us = arrived;
    return s.pending.emplace(ref, fresh).first;
}

// Bytes of the answer `ref` came: it and the page's deliveries are alive.
void came(PageState& s, Pending& pending, gint64 received) {
    pending.clock.last_piece_us = received;
    s.last_delivery_us = received;
}

void on_bytes(PageState& s, WebKitUserMessage* message, Times times) {
    GVariant* params = webkit_user_message_get_parameters(message);
    if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE("(stt)"))) return reply(message, false, times);
    const char* key = nullptr;
    guint64 ref = 0, length = 0;
    g_variant_get(params, "(&stt)", &key, &ref, &length);
    if (!s.context || ref == 0 || !same_key(s.key, key)) return reply(message, false, times);
    const int fd = length > 0 ? first_fd(message) : -1;
    if (length > 0 && fd < 0) return reply(message, false, times);
    drop_stale(s);
    auto it = s.pending.find(ref);
    if (it == s.pending.end() || !it->second.waiting_for_bytes(key, length))
        it = begin_pending(s, ref, key, length, times.received);
    Pending& pending = it->second;
    times.array_us += pending.array_us;
    pending.array_us = 0;
    pending.fd = fd;
    pending.times = times;
    pending.message = message;  // replied to once handed over or dropped
    came(s, pending, times.received);
    settle(s, ref);
}

void on_piece(PageState& s, WebKitUserMessage* message, Times times) {
    GVariant* params = webkit_user_message_get_parameters(message);
    if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE("(stttut)"))) return reply(message, false, times);
    const char* key = nullptr;
    guint64 ref = 0, total = 0, offset = 0, length = 0;
    guint32 slot = 0;
    g_variant_get(params, "(&stttut)", &key, &ref, &total, &offset, &slot, &length);
    const char* bytes = s.ring.slot(slot, length);
    if (!s.context || ref == 0 || !same_key(s.key, key) || !bytes || offset > total || length > total - offset)
        return reply(message, false, times);
    drop_stale(s);
    auto it = s.pending.find(ref);
    if (offset == 0 && (it == s.pending.end() || !it->second.waiting_for_bytes(key, total))) {
        it = begin_pending(s, ref, key, total, times.received);
        char* data = nullptr;
        {
            Timed timed(times.array_us);
            it->second.array = new_array(s.context, total, &data);
        }
        if (!it->second.array) it->second.broken = true;  // the page gets null rather than waiting forever
    } else if (offset == 0) {
        times.array_us += it->second.array_us;  // allocated when the page asked for it
        it->second.array_us = 0;
    }
    bool ok = false;
    if (it != s.pending.end() && it->second.array && !it->second.broken && it->second.fd < 0 &&
        it->second.length == total && it->second.filled == offset && same_key(it->second.key, key)) {
        gsize size = 0;
        auto* data = static_cast<char*>(jsc_value_typed_array_get_data(it->second.array, &size));
        if (length == 0 || (data && size == total)) {
            Timed timed(times.copy_us);
            if (length) std::memcpy(data + offset, bytes, length);
            it->second.filled += length;
            came(s, it->second, times.received);
            ok = true;
        }
    }
    if (!ok && it != s.pending.end()) it->second.broken = true;
    reply(message, ok, times);
    if (it != s.pending.end()) settle(s, ref);
}

// A view of `length` bytes of the batch arena for the caller to fill, a new arena when the one in
// use has no room left; null when the arena cannot be allocated.
JSCValue* arena_view(PageState& s, std::size_t length, char** out, Times& times) {
    BatchArena& arena = s.arena;
    if (!arena.array || arena.used + length > kBatchArenaBytes) {
        arena.release();
        Timed timed(times.array_us);
        arena.array = new_array(s.context, kBatchArenaBytes, &arena.data);
        if (!arena.array) return nullptr;
        arena.buffer = jsc_value_typed_array_get_buffer(arena.array);
    }
    JSCValue* view = jsc_value_new_typed_array_with_buffer(arena.buffer, JSC_TYPED_ARRAY_UINT8, arena.used, length);
    if (!view) return nullptr;
    *out = arena.data + arena.used;
    // Views start on an 8-byte boundary.
    arena.used += (length + 7) & ~std::size_t{7};
    return view;
}

// The batch as a view the page may read: in the arena unless it is larger than half of one (a
// frame in a memory file of its own), which gets an array of its own.
JSCValue* batch_bytes(PageState& s, std::uint64_t length, int fd, const void* data, Times& times) {
    if (length == 0 || length > kBatchArenaBytes / 2) return new_bytes(s.context, length, fd, data, times);
    char* out = nullptr;
    JSCValue* view = arena_view(s, static_cast<std::size_t>(length), &out, times);
    if (!view) return nullptr;
    return filled(view, out, length, fd, data, times);
}

void on_batch(PageState& s, WebKitUserMessage* message, Times times) {
    bool delivered = false;
    GVariant* params = webkit_user_message_get_parameters(message);
    if (params && g_variant_is_of_type(params, G_VARIANT_TYPE("(stayi)")) && s.context && s.deliver) {
        const char* key = nullptr;
        guint64 length = 0;
        GVariant* inline_bytes = nullptr;
        gint32 slot = -1;
        g_variant_get(params, "(&st@ayi)", &key, &length, &inline_bytes, &slot);
        gsize inline_size = 0;
        const void* inline_data = g_variant_get_fixed_array(inline_bytes, &inline_size, 1);
        if (same_key(s.key, key)) {
            JSCValue* bytes = nullptr;
            if (inline_size > 0) {
                if (inline_size == length) bytes = batch_bytes(s, length, -1, inline_data, times);
            } else if (slot >= 0) {
                if (const char* data = s.ring.slot(static_cast<std::uint32_t>(slot), length))
                    bytes = batch_bytes(s, length, -1, data, times);
            } else {
                int fd = length > 0 ? first_fd(message) : -1;
                bytes = batch_bytes(s, length, fd, nullptr, times);
                if (fd >= 0) close(fd);
            }
            if (bytes) {
                JSCValue* deliver = JSC_VALUE(g_object_ref(s.deliver));
                call(s.context, deliver, bytes);
                g_object_unref(deliver);
                g_object_unref(bytes);
                delivered = true;
            }
        }
        g_variant_unref(inline_bytes);
    }
    // Always answered: the host sends the next batch once this one is done with.
    reply(message, delivered, times);
}

gboolean on_user_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
    const Times times;
    const char* name = webkit_user_message_get_name(message);
    auto state = state_of(page);
    // Each of these is replied to, now or once its bytes are handed over.
    g_object_ref(message);
    if (g_strcmp0(name, protocol::kRing) == 0) {
        reply(message, on_ring(*state, message), times);
        return TRUE;
    }
    if (g_strcmp0(name, protocol::kBatch) == 0) {
        on_batch(*state, message, times);
        return TRUE;
    }
    if (g_strcmp0(name, protocol::kPiece) == 0) {
        on_piece(*state, message, times);
        return TRUE;
    }
    if (g_strcmp0(name, protocol::kBytes) == 0) {
        on_bytes(*state, message, times);
        return TRUE;
    }
    g_object_unref(message);
    return FALSE;
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
    if (world != webkit_script_world_get_default() || !webkit_frame_is_main_frame(frame)) return;
    auto state = state_of(page);
    state->reset();  // a new document: what the old one was owed is dropped
    const char* uri = webkit_frame_get_uri(frame);
    if (!uri || !protocol::is_page_of(uri, g_origin)) return;
    state->context = webkit_frame_get_js_context_for_script_world(frame, world);
    if (state->context) install_functions(*state);
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
    state_of(page);
    g_signal_connect(page, "user-message-received", G_CALLBACK(on_user_message), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                                  const GVariant* user_data) {
    auto* data = const_cast<GVariant*>(user_data);
    if (!data || !g_variant_is_of_type(data, G_VARIANT_TYPE("(su)"))) {
        g_warning("vantorelle web extension: started without its settings; it stays inactive");
        return;
    }
    const char* origin = nullptr;
    guint32 version = 0;
    g_variant_get(data, "(&su)", &origin, &version);
    if (version != protocol::kProtocolVersion) {
        g_warning("vantorelle web extension: the host speaks version %u, this extension %u; it stays inactive", version,
                  protocol::kProtocolVersion);
        return;
    }
    g_origin = origin;
    g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
    g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                     nullptr);
}
