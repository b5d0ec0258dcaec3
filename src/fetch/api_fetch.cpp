/*
 * Carries one page request to an allowed origin and streams the response back. start_api_fetch
 * decodes the arguments and hands them to a shared FetchCall, which registers its cancellation,
 * checks the request, obtains a token on a blocking thread and starts a transfer. AttemptSink
 * passes the engine's callbacks on with an attempt number, so once a resend has raised the number,
 * late callbacks of the earlier transfer are ignored. The flags under m_lock decide who may answer
 * the page, while the map of pending fetches has a lock of its own.
 */
#include "fetch/api_fetch.h"

#include "base/base64.h"
#include "framework/args.h"
#include "framework/async_runtime.h"

#include <array>
#include <atomic>
#include <chrono>
#include <mutex>

namespace vantorelle {

namespace {

// Only A to Z change, whatever the process locale is; bytes above 0x7F stay as they are.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

// Page headers that never go out: the connection's own, the browser's, and credentials (the
// host's bearer header is the only authorization sent).
bool dropped_header(std::string_view lower_name) {
    // The caller must pass the name in lower case. The array size has to match the list: a larger
    // one would add empty entries, and an empty name would then count as dropped.
    static constexpr std::array<std::string_view, 11> kDropped{"te",         "host",          "origin",        "cookie",
                                                               "referer",    "upgrade",       "connection",    "keep-alive",
                                                               "authorization", "content-length", "transfer-encoding"};
    for (auto name : kDropped)
        if (lower_name == name) return true;
    return lower_name.starts_with("sec-") || lower_name.starts_with("proxy-");
}

// Response header values the page may see: tab and visible ASCII only.
bool plain_value(std::string_view value) {
    for (unsigned char c : value)
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    return true;
}

std::string request_error(std::string_view why) { return framework::invalid_args_message("request", "api_fetch", why); }

}  // namespace

std::optional<Origin> origin_of(const ParsedUrl& url) {
    if (url.scheme != "http" && url.scheme != "https") return std::nullopt;
    std::string port = url.port.empty() ? (url.scheme == "http" ? "80" : "443") : url.port;
    return Origin{url.scheme, url.host, port};
}

// When neither URL yields an origin the list is empty, and check_fetch_request then refuses every
// target.
std::vector<Origin> allowed_origins(std::string_view api_base_url, std::string_view server_url) {
    std::vector<Origin> out;
    for (auto text : {api_base_url, server_url}) {
        auto parsed = parse_url(text);
        if (!parsed) continue;
        auto origin = origin_of(*parsed);
        if (origin && !origin_allowed(*origin, out)) out.push_back(*origin);
    }
    return out;
}

// Scheme, host and port must all be equal, so http and https on the same host are different
// origins.
bool origin_allowed(const Origin& origin, const std::vector<Origin>& allowed) {
    for (const auto& o : allowed)
        if (o == origin) return true;
    return false;
}

// Spaces, colons, line breaks and non-ASCII bytes all fail here, so a name that passes cannot end
// its header line early.
bool is_http_token(std::string_view text) {
    if (text.empty()) return false;
    static constexpr std::string_view kMarks = "!#$%&'*+-.^_`|~";
    for (char c : text) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || kMarks.find(c) != std::string_view::npos;
        if (!ok) return false;
    }
    return true;
}

bool is_valid_header_value(std::string_view text) {
    // The bytes are read as unsigned so that those from 0x80 up pass; as negative signed chars
    // they would fall below 0x20 and be refused.
    for (unsigned char c : text)
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    return true;
}

std::string_view status_text(long status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 103: return "Early Hints";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non-Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        // An unlisted code, such as 306 or 599, still reaches the page as a number, with an empty
        // statusText beside it.
        default: return "";
    }
}

// Keys other than the four read here are ignored. A null counts as absent for headers and body,
// but is a type error for method and url.
Result<FetchRequest, std::string> read_fetch_request(const json& value) {
    using framework::detail::invalid_type;
    if (!value.is_object()) return Err{request_error(invalid_type(value, "struct FetchRequest"))};
    FetchRequest out;
    // The order decides which error is reported: when both fields are missing, the message names
    // method.
    for (const char* key : {"method", "url"}) {
        auto it = value.find(key);
        if (it == value.end()) return Err{request_error(std::string("missing field `") + key + "`")};
        if (!it->is_string()) return Err{request_error(invalid_type(*it, "a string"))};
        (std::string_view(key) == "method" ? out.method : out.url) = it->get<std::string>();
    }
    if (auto it = value.find("headers"); it != value.end() && !it->is_null()) {
        if (!it->is_array()) return Err{request_error(invalid_type(*it, "a sequence"))};
        for (const auto& pair : *it) {
            // One malformed pair refuses the whole request; it is not skipped.
            if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
                return Err{request_error(invalid_type(pair, "a tuple of two strings"))};
            out.headers.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
        }
    }
    if (auto it = value.find("body"); it != value.end() && !it->is_null()) {
        if (!it->is_string()) return Err{request_error(invalid_type(*it, "a string"))};
        out.body = it->get<std::string>();
    }
    return out;
}

Result<FetchParts, std::string> check_fetch_request(const FetchRequest& request, const std::vector<Origin>& allowed) {
    // User info is looked for in the text itself: the parsed form does not keep it.
    auto parsed = parse_url(request.url);
    if (!parsed) return Err{std::string("not-allowed")};
    auto origin = origin_of(*parsed);
    // Every refusal of the target gives the same text, so the page cannot tell a URL that does not
    // parse from one at a foreign origin.
    if (!origin || !origin_allowed(*origin, allowed)) return Err{std::string("not-allowed")};
    {
        std::string_view rest(request.url);
        auto scheme_end = rest.find("://");
        if (scheme_end == std::string_view::npos) return Err{std::string("not-allowed")};
        rest.remove_prefix(scheme_end + 3);
        auto authority_end = rest.find_first_of("/?#");
        if (rest.substr(0, authority_end).find('@') != std::string_view::npos) return Err{std::string("not-allowed")};
    }

    FetchParts parts;
    parts.method = request.method;
    for (char& c : parts.method) c = ascii_upper(c);
    // The upper-case form is checked, but the message quotes the method as the page sent it.
    if (!is_http_token(parts.method)) return Err{"bad-request: method " + request.method};

    // An empty string counts as no body, so parts.body stays unset and nothing is decoded.
    if (request.body && !request.body->empty()) {
        auto decoded = base64_decode(*request.body);
        if (!decoded) return Err{std::string("bad-request: body")};
        parts.body = std::move(*decoded);
    }
    // The URL that goes out comes from the same parse whose origin was checked above.
    parts.url = parsed->normalized;
    parts.headers = request.headers;
    return parts;
}

Result<EngineRequest, std::string> build_api_request(const FetchParts& parts, const std::optional<std::string>& token) {
    EngineRequest out;
    out.method = parts.method;
    out.url = parts.url;
    for (const auto& [name, value] : parts.headers) {
        std::string lowered = lower(name);
        // Dropping comes before the checks, so a malformed value in a header that would not go out
        // anyway does not fail the fetch.
        if (dropped_header(lowered)) continue;
        if (!is_http_token(name)) return Err{"bad-request: header " + name};
        if (!is_valid_header_value(value)) return Err{"bad-request: header " + lowered + " value"};
        out.headers.emplace_back(std::move(lowered), value);
    }
    if (token) {
        std::string bearer = "Bearer " + *token;
        // The empty token needs its own test, because "Bearer " alone is a valid header value.
        if (!is_valid_header_value(bearer) || token->empty()) return Err{std::string("bad-request: token")};
        out.headers.emplace_back("authorization", std::move(bearer));
    }
    // Copied rather than moved, because a resend builds its request from the same parts.
    out.body = parts.body;
    return out;
}

ordered_json response_head_json(const EngineHead& head) {
    ordered_json headers = ordered_json::array();
    for (const auto& [name, value] : head.headers) {
        std::string lowered = lower(name);
        // These headers are left out without an error, and the others keep their order. A name
        // that occurs twice stays as two pairs.
        if (lowered == "set-cookie" || !plain_value(value)) continue;
        headers.push_back(ordered_json::array({lowered, value}));
    }
    ordered_json out = ordered_json::object();
    out["status"] = head.status;
    out["statusText"] = std::string(status_text(head.status));
    out["headers"] = std::move(headers);
    out["url"] = head.url;
    return out;
}

// ---------------------------------------------------------------------------------------------

namespace {

class FetchCall;

// What fetch_body_stats reports.
struct BodyTotals {
    // Atomic because the bodies of different fetches add to the same totals, and m_lock only
    // covers a single fetch.
    std::atomic<std::uint64_t> pieces{0};
    std::atomic<std::uint64_t> bytes{0};
    std::atomic<std::uint64_t> largest{0};
    std::atomic<std::uint64_t> pauses{0};
    std::atomic<std::uint64_t> paused_us{0};
};
BodyTotals g_body_totals;

std::int64_t now_us() {
    // The steady clock does not jump when the system time is set, so differences between two
    // readings are real durations.
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// What PendingFetches stores for a fetch: its cancellation, and who it belongs to, so that a
// fetch ending never removes the entry of a newer fetch that reused its id.
struct FetchCancel {
    // A weak pointer, so that an entry left in the map does not keep a finished call alive;
    // cancelling then does nothing.
    std::weak_ptr<FetchCall> call;
    void operator()() const;
};

bool entry_belongs_to(const std::function<void()>& entry, const FetchCall* call) {
    // target returns null when the function holds some other callable, and such an entry belongs
    // to no FetchCall.
    const FetchCancel* cancel = entry.target<FetchCancel>();
    if (!cancel) return false;
    auto owner = cancel->call.lock();
    return owner.get() == call;
}

// How a 401 to a request that carried a token goes on.
struct Rejection {
    // SignOut is the default, so the plain "return {}" in after_rejection means sign out.
    enum class Next { Resend, SignOut, PassOn } next = Next::SignOut;
    std::string token;
};

// Picks the next step by comparing the token that was refused with the one stored now. It may wait
// on a refresh, so it runs on a blocking thread.
Rejection after_rejection(AccessTokens& auth, const std::string& sent) {
    auto stored = auth.stored_access();
    if (!stored) return {};
    // The stored token changed after this request went out. If A was sent and B is stored, the
    // request is repeated with B and no refresh is made for it.
    if (stored->access_token != sent) return {Rejection::Next::Resend, stored->access_token};
    if (!stored->refreshable) return {};
    if (auto renewed = auth.refresh_access_token(stored->access_token)) return {Rejection::Next::Resend, *renewed};
    // The refresh failed. A rejected refresh has already signed the user out (nothing is stored
    // any more); a passing failure (network, 5xx) kept the tokens for a later try, and then the
    // 401 goes to the page without a sign-out.
    auto after = auth.stored_access();
    if (!after) return {Rejection::Next::PassOn, {}};
    // Another token was stored while this refresh was failing, so it is worth one resend.
    if (after->access_token != sent) return {Rejection::Next::Resend, after->access_token};
    return {Rejection::Next::PassOn, {}};
}

// Must be owned by a shared_ptr, since it hands out weak and shared pointers to itself. The sinks
// and the blocking tasks keep it alive; the pending map and the drain callback hold it only
// weakly. Whoever turns m_answered from false to true under m_lock makes the single call of
// m_page.answer. m_env.pending is used without a null check, so it must be set.
class FetchCall : public std::enable_shared_from_this<FetchCall> {
public:
    FetchCall(FetchEnvironment environment, std::string id, FetchPage page)
        : m_env(std::move(environment)), m_id(std::move(id)), m_page(std::move(page)) {}

    void begin(const FetchRequest& request);
    void cancel();

    // Callbacks of the current attempt's transfer (engine thread).
    void on_head(int attempt, EngineHead head);
    BodyVerdict on_body(int attempt, std::string_view piece);
    bool ready(int attempt);
    // A page without an alive callback counts as still there.
    bool wanted() { return !m_page.alive || m_page.alive(); }
    void on_end(int attempt, std::optional<std::string> error);
    void on_dropped(int attempt);
    // The page's side took the queue below the level where a paused body goes on.
    void drained();

private:
    void send(std::optional<std::string> token);
    void fail(std::string text);
    void handle_rejection(Rejection::Next forced);
    void release();
    void deliver_end_locked(const std::optional<std::string>& error);
    void remove_entry();
    HttpEngine& engine() { return m_env.engine ? *m_env.engine : HttpEngine::instance(); }

    FetchEnvironment m_env;
    std::string m_id;
    FetchPage m_page;
    FetchParts m_parts;

    std::mutex m_lock;
    bool m_cancelled = false;
    bool m_answered = false;
    // Set once nothing more may be sent to the page; later body pieces then get Stop.
    bool m_finished = false;
    bool m_held = false;  // the head waits for the 401 decision; the body is paused
    bool m_resent = false;
    // Zero until the first send, which makes it 1; a resend makes it 2.
    int m_attempt = 0;
    std::optional<std::string> m_sent_token;
    std::shared_ptr<TransferHandle> m_transfer;
    std::optional<EngineHead> m_held_head;
    // The outer optional says that the transfer ended while the head was held; the inner one
    // carries the error text, or nothing for a normal end.
    std::optional<std::optional<std::string>> m_held_end;
    // Zero means the body is not paused by the queue.
    std::int64_t m_paused_at_us = 0;  // the body paused because the page is behind, since then
};

class AttemptSink : public TransferSink {
public:
    AttemptSink(std::shared_ptr<FetchCall> call, int attempt) : m_call(std::move(call)), m_attempt(attempt) {}
    void on_head(EngineHead head) override { m_call->on_head(m_attempt, std::move(head)); }
    BodyVerdict on_body(std::string_view piece) override { return m_call->on_body(m_attempt, piece); }
    bool ready() override { return m_call->ready(m_attempt); }
    bool wanted() override { return m_call->wanted(); }
    void on_end(std::optional<std::string> error) override { m_call->on_end(m_attempt, std::move(error)); }
    void on_dropped() override { m_call->on_dropped(m_attempt); }

private:
    // This strong pointer keeps the call alive for as long as the engine holds the sink.
    std::shared_ptr<FetchCall> m_call;
    int m_attempt;
};

void FetchCancel::operator()() const {
    if (auto c = call.lock()) c->cancel();
}

void FetchCall::begin(const FetchRequest& request) {
    {
        // An older entry under the same id is replaced without being cancelled.
        std::lock_guard guard(m_env.pending->lock);
        // Registered before any check or token work, so an abort can reach the fetch from its
        // first moment.
        m_env.pending->cancels[m_id] = FetchCancel{weak_from_this()};
    }
    auto checked = check_fetch_request(request, allowed_origins(m_env.api_base_url, m_env.server_url));
    if (!checked) return fail(std::move(checked).error());
    if (m_page.when_drained) {
        std::weak_ptr<FetchCall> weak = weak_from_this();
        // The level is the one ready() uses: with the default threshold of 2 MiB it is 1 MiB. The
        // callback holds a weak pointer, so the page's channel does not prolong the call's life.
        m_page.when_drained(m_env.pause_threshold / 2, [weak] {
            if (auto call = weak.lock()) call->drained();
        });
    }
    m_parts = std::move(checked).value();
    // The token may need a refresh, which waits on the network: off the runtime's threads.
    auto self = shared_from_this();
    framework::AsyncRuntime::instance().spawn_blocking([self] {
        std::optional<std::string> token;
        if (self->m_env.auth) token = self->m_env.auth->valid_access_token();
        // Without an auth object, or when it has no token to give, the request goes out without a
        // bearer header.
        self->send(std::move(token));
    });
}

void FetchCall::send(std::optional<std::string> token) {
    auto request = build_api_request(m_parts, token);
    if (!request) return fail(std::move(request).error());
    std::lock_guard guard(m_lock);
    // The fetch may have been cancelled while the token was being obtained; in that case no
    // transfer is started.
    if (m_cancelled || m_answered) return;
    m_sent_token = std::move(token);
    m_held = false;
    m_held_head.reset();
    m_held_end.reset();
    int attempt = ++m_attempt;
    // The lock stays held across start, so a callback on the engine thread waits until m_transfer
    // is stored. start must therefore not call the sink on this same thread, as the mutex is not
    // recursive.
    m_transfer = engine().start(m_env.client, std::move(request).value(), std::make_shared<AttemptSink>(shared_from_this(), attempt));
}

void FetchCall::fail(std::string text) {
    {
        std::lock_guard guard(m_lock);
        // A cancel has already answered with "aborted", and a second answer would break the
        // once-only rule.
        if (m_answered) return;
        m_answered = true;
        m_finished = true;
    }
    remove_entry();
    m_page.answer(Err{std::move(text)});
}

// Leaves the pending entry to its caller: abort_api_fetch has erased it before this runs.
void FetchCall::cancel() {
    std::shared_ptr<TransferHandle> transfer;
    bool answer_now = false;
    {
        std::lock_guard guard(m_lock);
        if (m_cancelled || m_finished) return;
        m_cancelled = true;
        transfer = m_transfer;
        answer_now = !m_answered;
        m_answered = true;
    }
    // Called with m_lock released, so a callback made on this thread could still take it. When the
    // head was already answered, the page gets no close message; the body just stops.
    if (transfer) transfer->cancel();
    if (answer_now) m_page.answer(Err{std::string("aborted")});
}

// on_end and release call this with m_lock held, so the order is m_lock first, then the pending
// lock. Code holding the pending lock must not take m_lock.
void FetchCall::remove_entry() {
    std::lock_guard guard(m_env.pending->lock);
    auto it = m_env.pending->cancels.find(m_id);
    if (it != m_env.pending->cancels.end() && entry_belongs_to(it->second, this)) m_env.pending->cancels.erase(it);
}

void FetchCall::on_head(int attempt, EngineHead head) {
    std::unique_lock guard(m_lock);
    if (attempt != m_attempt || m_cancelled || m_answered) return;
    if (head.status == 401 && m_sent_token && m_env.auth) {
        // Hold the head and pause the body while the 401 is dealt with off this thread.
        m_held = true;
        m_held_head = std::move(head);
        // Resend here only means that after_rejection should decide. After a resend the outcome is
        // fixed as SignOut, which stops a server that keeps refusing from causing an endless loop.
        auto forced = m_resent ? Rejection::Next::SignOut : Rejection::Next::Resend;
        guard.unlock();
        auto self = shared_from_this();
        framework::AsyncRuntime::instance().spawn_blocking([self, forced] { self->handle_rejection(forced); });
        return;
    }
    m_answered = true;
    // Answered under m_lock, which on_body needs too, so no piece can overtake the head. The
    // answer callback must not cancel this fetch on the same thread.
    m_page.answer(response_head_json(head));
}

void FetchCall::handle_rejection(Rejection::Next forced) {
    Rejection decision;
    if (forced == Rejection::Next::SignOut) {
        // The resend was refused as well.
        decision.next = Rejection::Next::SignOut;
    } else {
        decision = after_rejection(*m_env.auth, *m_sent_token);
    }
    if (decision.next == Rejection::Next::Resend) {
        std::shared_ptr<TransferHandle> first;
        {
            std::lock_guard guard(m_lock);
            if (m_cancelled) return;
            // Makes the next 401 take the forced SignOut path.
            m_resent = true;
            first = m_transfer;
        }
        if (first) first->cancel();
        return send(std::move(decision.token));
    }
    // Both SignOut and PassOn end in release, which gives the page the held 401; they differ only
    // in this call.
    if (decision.next == Rejection::Next::SignOut) m_env.auth->sign_out_after_rejection(*m_sent_token);
    release();
}

void FetchCall::release() {
    std::lock_guard guard(m_lock);
    if (m_cancelled || m_answered || !m_held_head) return;
    // From here on ready() judges by the queue alone, so the paused body can continue.
    m_held = false;
    m_answered = true;
    m_page.answer(response_head_json(*m_held_head));
    // A body that ended while the head was held (an empty one) ends now; a paused one goes on
    // once the engine sees that it is ready.
    if (m_held_end) {
        remove_entry();
        deliver_end_locked(*m_held_end);
    }
}

BodyVerdict FetchCall::on_body(int attempt, std::string_view piece) {
    std::unique_lock guard(m_lock);
    if (attempt != m_attempt || m_cancelled || m_finished) return BodyVerdict::Stop;
    if (m_held) return BodyVerdict::Pause;
    // Measured before the piece is added, so the queue can pass the threshold by one piece: with
    // one byte below 2 MiB waiting, the next piece is still taken.
    if (m_page.queued_bytes && m_page.queued_bytes() >= m_env.pause_threshold) {
        // The start time is set only on the first refusal, so repeated tries during one pause
        // count as one pause.
        if (!m_paused_at_us) {
            m_paused_at_us = now_us();
            ++g_body_totals.pauses;
        }
        return BodyVerdict::Pause;
    }
    if (m_paused_at_us) {
        g_body_totals.paused_us += static_cast<std::uint64_t>(now_us() - m_paused_at_us);
        m_paused_at_us = 0;
    }
    ++g_body_totals.pieces;
    g_body_totals.bytes += piece.size();
    // A failed exchange reloads largest. If 4000 is stored and the piece has 9000 bytes while
    // another fetch stores 10000, the exchange fails, largest becomes 10000 and the loop ends.
    for (auto largest = g_body_totals.largest.load(); piece.size() > largest;)
        if (g_body_totals.largest.compare_exchange_weak(largest, piece.size())) break;
    // Copied into a string because the view belongs to the engine. Sending under m_lock keeps the
    // pieces in order and ahead of the close message.
    if (m_page.send_chunk(std::string(piece))) return BodyVerdict::Take;
    // The page's side of the channel is gone: end quietly.
    m_finished = true;
    guard.unlock();
    remove_entry();
    return BodyVerdict::Stop;
}

void FetchCall::drained() {
    std::shared_ptr<TransferHandle> transfer;
    {
        std::lock_guard guard(m_lock);
        // A body held for a 401 needs no nudge from the page: on_body returns for m_held before it
        // sets the pause time.
        if (!m_paused_at_us) return;
        transfer = m_transfer;
    }
    if (transfer) transfer->nudge();
}

bool FetchCall::ready(int attempt) {
    std::lock_guard guard(m_lock);
    if (attempt != m_attempt) return false;
    if (m_cancelled || m_finished) return true;  // let it run into Stop
    if (m_held) return false;
    // Going on only below half the threshold keeps the body from switching at every piece. With
    // 1.5 MiB queued a running body continues, but a paused one waits until less than 1 MiB is
    // left.
    return !m_page.queued_bytes || m_page.queued_bytes() < m_env.pause_threshold / 2;
}

// The caller holds m_lock. It comes after the answer, as the close message ends a body whose head
// the page already has.
void FetchCall::deliver_end_locked(const std::optional<std::string>& error) {
    m_finished = true;
    if (error)
        m_page.send_close(json{{"type", "error"}, {"message", *error}});
    else
        m_page.send_close(json{{"type", "end"}});
}

void FetchCall::on_end(int attempt, std::optional<std::string> error) {
    std::unique_lock guard(m_lock);
    if (attempt != m_attempt || m_cancelled || m_finished) return;
    if (m_held) {
        // Kept for release, which sends the close after the head; a resend discards it in send.
        m_held_end = std::move(error);
        return;
    }
    if (!m_answered) {
        // No head came: the request failed before the response.
        m_answered = true;
        m_finished = true;
        guard.unlock();
        remove_entry();
        // Without an error text the page reads "network: no response".
        m_page.answer(Err{"network: " + error.value_or(std::string("no response"))});
        return;
    }
    // The entry goes first, so that a page that has seen the end finds nothing left behind.
    remove_entry();
    deliver_end_locked(error);
}

void FetchCall::on_dropped(int attempt) {
    bool answer_now = false;
    {
        std::lock_guard guard(m_lock);
        if (attempt != m_attempt || m_cancelled || m_finished) return;
        // Treated like a cancel, so no later callback of this attempt has any effect. A cancel by
        // the page comes through here too late to answer a second time.
        m_cancelled = true;
        answer_now = !m_answered;
        m_answered = true;
    }
    remove_entry();
    if (answer_now) m_page.answer(Err{std::string("aborted")});
}

}  // namespace

FetchBodyStats fetch_body_stats() {
    // Each total is loaded separately, so while bodies are running the figures may belong to
    // slightly different moments.
    FetchBodyStats out;
    out.pieces = g_body_totals.pieces.load();
    out.bytes = g_body_totals.bytes.load();
    out.largest_piece = g_body_totals.largest.load();
    out.pauses = g_body_totals.pauses.load();
    out.paused_ms = static_cast<double>(g_body_totals.paused_us.load()) / 1000.0;
    return out;
}

void start_api_fetch(FetchEnvironment environment, std::string id, const json& request, FetchPage page) {
    auto parsed = read_fetch_request(request);
    // A shape error is answered before a FetchCall exists, so nothing has been registered that
    // would need removing.
    if (!parsed) return page.answer(Err{std::move(parsed).error()});
    auto call = std::make_shared<FetchCall>(std::move(environment), std::move(id), std::move(page));
    call->begin(*parsed);
}

void abort_api_fetch(const PendingFetches& pending, const std::string& id) {
    std::function<void()> cancel;
    {
        std::lock_guard guard(pending->lock);
        auto it = pending->cancels.find(id);
        if (it == pending->cancels.end()) return;
        // The entry is moved out and erased under the lock but called after it is released. cancel
        // takes m_lock, and other paths take the pending lock while holding m_lock, so calling it
        // here could deadlock.
        cancel = std::move(it->second);
        pending->cancels.erase(it);
    }
    if (cancel) cancel();
}

}  // namespace vantorelle
