// The MCP transports over a URL: streamable HTTP (each message a POST, answered with JSON or an
// event stream) and the older event-stream transport (one long GET whose events carry the
// answers, messages posted to the address its first event names). Both send the entry's headers
// (with the sign-in's bearer token), keep to the same limits and deadlines, and end a request at
// once when its run is cancelled. They go through the process's HTTP engine: TLS verification
// stays on; no redirects are followed.

#include <curl/curl.h>  // the URL parser, for the address an event stream names
#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "base/sse.h"
#include "platform/crash_handler.h"
#include "base/url.h"
#include "mcp/mcp_transport.h"
#include "net/blocking_transfer.h"

namespace vantorelle::runtime::mcp::transport {

namespace {

using Clock = std::chrono::steady_clock;

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The value of a response header (the first of that name, any case), or the empty text.
std::string header_value(const EngineHead& head, std::string_view lower_name) {
    for (const auto& [name, value] : head.headers)
        if (lower(name) == lower_name) return value;
    return {};
}

// The transport's own headers, then the entry's. Names and values with line breaks would split
// the request, and a name with a colon would be another header: they are left out; so is a blank
// value, which the HTTP library never sent.
HeaderPairs header_pairs(HeaderPairs own, const Headers& entry) {
    for (const auto& [name, value] : entry) {
        if (name.find_first_of("\r\n:") != std::string::npos || value.find_first_of("\r\n") != std::string::npos) continue;
        if (value.find_first_not_of(" \t") == std::string::npos) continue;
        own.emplace_back(name, value);
    }
    return own;
}

Failure unauthorized() { return {Failure::Kind::Unauthorized, "the server asks to sign in"}; }

// What a POST brought back.
struct Exchange {
    std::string body;
    std::string content_type;
    std::string session_id;
    const std::atomic<bool>* cancelled = nullptr;
};

struct Post {
    const std::string& url;
    HeaderPairs own_headers;
    const Headers& headers;
    std::string_view body;
    const char* verb = nullptr;  // another method than POST, without a body
    std::chrono::milliseconds timeout;
};

// One request; its status, or why it failed. The whole exchange takes at most `timeout`, reaching
// the server at most five minutes of it.
McpResult<long> perform(const Post& p, Exchange* x) {
    HttpClientSettings settings;
    settings.total_timeout = std::max(p.timeout, std::chrono::milliseconds(1));
    settings.connect_timeout = std::min<std::chrono::milliseconds>(*settings.total_timeout, std::chrono::minutes(5));
    auto client = HttpClient::build(settings);
    if (!client) return Err{failed("could not start an HTTP transfer")};
    EngineRequest request;
    request.url = p.url;
    request.headers = header_pairs(p.own_headers, p.headers);
    if (p.verb) {
        request.method = p.verb;
    } else {
        request.method = "POST";
        request.body = std::string(p.body);
    }
    bool too_large = false;
    long status = 0;
    auto outcome = net::transfer_blocking(*client, std::move(request),
                                          {.on_head = [&](const EngineHead& head) {
                                               status = head.status;
                                               x->content_type = lower(header_value(head, "content-type"));
                                               x->session_id = header_value(head, "mcp-session-id");
                                               return true;
                                           },
                                           .on_piece = [&](std::string_view piece) {
                                               if (x->body.size() + piece.size() > kMaxMessage) {
                                                   too_large = true;
                                                   return false;
                                               }
                                               x->body.append(piece);
                                               return true;
                                           }},
                                          x->cancelled);
    if (too_large) return Err{failed("the server's answer is larger than 16 MiB")};
    switch (outcome.end) {
        case net::BlockingOutcome::End::Cancelled: return Err{cancelled_failure()};
        case net::BlockingOutcome::End::Failed:
            if (outcome.failure.timed_out)
                return Err{failed(fmt::format("no answer within {} s", (p.timeout.count() + 999) / 1000))};
            return Err{failed(outcome.failure.summary)};
        case net::BlockingOutcome::End::Stopped:
        case net::BlockingOutcome::End::Completed: break;
    }
    return status;
}

// A POST counts as taken only when answered 2xx: a redirect is not followed (the entry's headers
// and the sign-in's token stay with the address they were given for), so it is an error too.
McpResult<void> check_status(long status) {
    if (status == 401 || status == 403) return Err{unauthorized()};
    if (status >= 300 && status < 400)
        return Err{failed(fmt::format("the server answered HTTP {}, a redirect, which is not followed", status))};
    if (status < 200 || status >= 300) return Err{failed(fmt::format("the server answered HTTP {}", status))};
    return {};
}

// The JSON-RPC messages of an answer: a JSON value (one message or a batch) or an event stream.
std::vector<json> messages_of(const Exchange& x) {
    std::vector<json> out;
    if (x.content_type.starts_with("text/event-stream")) {
        SseParser parser(kMaxMessage);
        std::vector<SseEvent> events;
        parser.feed(x.body, events);
        parser.finish(events);
        for (const SseEvent& e : events)
            if (e.type.empty() || e.type == "message") out.push_back(parse_message(e.data));
        return out;
    }
    json body = parse_message(x.body);
    if (body.is_array()) out.assign(body.begin(), body.end());
    else out.push_back(std::move(body));
    return out;
}

// The response to request `id` among `messages`, if one is there.
const json* response_to(const std::vector<json>& messages, int64_t id) {
    for (const json& m : messages)
        if (m.is_object() && m.contains("id") && m["id"] == id && !m.contains("method")) return &m;
    return nullptr;
}

json request_message(int64_t id, const std::string& method, const json& params) {
    return {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}};
}

json notification(const std::string& method, const json& params) {
    return {{"jsonrpc", "2.0"}, {"method", method}, {"params", params}};
}

// ------------------------------------------------------------ streamable HTTP

class HttpSession final : public Session {
public:
    HttpSession(std::string url, Headers headers, std::chrono::milliseconds timeout)
        : m_url(std::move(url)), m_headers(std::move(headers)), m_timeout(timeout) {}

    ~HttpSession() override {
        if (m_session_id.empty()) return;
        // Ends the server's session; its answer does not matter, so an unresponsive server holds
        // up the runtime's end a moment at most.
        Exchange x;
        (void)perform({m_url, own_headers(), m_headers, {}, "DELETE", std::min(m_timeout, std::chrono::milliseconds(2000))}, &x);
    }

    McpResult<json> request(const std::string& method, const json& params, const std::atomic<bool>* cancelled) override {
        std::lock_guard lock(m_mutex);
        int64_t id = m_next_id++;
        Exchange x;
        x.cancelled = cancelled;
        std::string body = dump_json(request_message(id, method, params));
        long status = TRY(perform({m_url, own_headers(), m_headers, body, nullptr, m_timeout}, &x));
        if (method == "initialize" && !x.session_id.empty()) m_session_id = x.session_id;
        TRY_VOID(check_status(status));
        std::vector<json> messages = messages_of(x);
        if (const json* answer = response_to(messages, id)) return answer_of(*answer);
        return Err{failed(fmt::format("the server's answer to {} held no response", method))};
    }

    McpResult<void> notify(const std::string& method, const json& params) override {
        std::lock_guard lock(m_mutex);
        Exchange x;
        std::string body = dump_json(notification(method, params));
        long status = TRY(perform({m_url, own_headers(), m_headers, body, nullptr, m_timeout}, &x));
        return check_status(status);
    }

private:
    HeaderPairs own_headers() const {
        HeaderPairs own = {{"Content-Type", "application/json"},
                           {"Accept", "application/json, text/event-stream"},
                           {"MCP-Protocol-Version", kProtocolVersion}};
        if (!m_session_id.empty()) own.emplace_back("Mcp-Session-Id", m_session_id);
        return own;
    }

    std::string m_url;
    Headers m_headers;
    std::chrono::milliseconds m_timeout;
    std::mutex m_mutex;
    std::string m_session_id;
    int64_t m_next_id = 1;
};

// ----------------------------------------------------- the older event stream

std::optional<std::string> resolve_reference(const std::string& base, const std::string& reference) {
    CURLU* u = curl_url();
    if (!u) return std::nullopt;
    std::optional<std::string> out;
    char* text = nullptr;
    if (curl_url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
        curl_url_set(u, CURLUPART_URL, reference.c_str(), 0) == CURLUE_OK && curl_url_get(u, CURLUPART_URL, &text, 0) == CURLUE_OK) {
        out = text;
    }
    curl_free(text);
    curl_url_cleanup(u);
    return out;
}

// Answers to the server's own requests waiting to be posted, at most.
constexpr std::size_t kMaxPendingReplies = 64;

bool same_origin(const ParsedUrl& a, const ParsedUrl& b) { return a.scheme == b.scheme && a.host == b.host && a.port == b.port; }

// The stream is read on a thread of its own (a transfer of the HTTP engine, stopped within a tenth
// of a second);
// requests post their message and wait for the answer the stream brings, each with its deadline.
// Requests of the server's own (ping) are answered by another thread, once the stream has named
// where messages go, so a slow answer never holds up the reading. The address messages go to
// must be on the stream's own site, so the entry's headers and the sign-in's token never reach
// another one.
class SseSession final : public Session {
public:
    SseSession(std::string url, Headers headers, std::chrono::milliseconds timeout)
        : m_url(std::move(url)), m_headers(std::move(headers)), m_timeout(timeout), m_parser(kMaxMessage) {}

    ~SseSession() override {
        stop();
        if (m_reader.joinable()) m_reader.join();
        if (m_answerer.joinable()) m_answerer.join();
    }

    McpResult<void> open(const std::atomic<bool>* cancelled) {
        m_reader = std::thread([this] {
            vantorelle::platform::prepare_thread_for_crashes();
            read_stream();
        });
        m_answerer = std::thread([this] {
            vantorelle::platform::prepare_thread_for_crashes();
            answer_server_requests();
        });
        auto deadline = Clock::now() + m_timeout;
        std::unique_lock lock(m_mutex);
        while (m_endpoint.empty() && !m_ended) {
            if (is_cancelled(cancelled)) return Err{cancelled_failure()};
            auto now = Clock::now();
            if (now >= deadline)
                return Err{failed(fmt::format("the server's event stream named no address for messages within {} s",
                                              (m_timeout.count() + 999) / 1000))};
            m_cv.wait_until(lock, std::min(deadline, now + kCancelPoll));
        }
        if (m_endpoint.empty()) return Err{m_end};
        return {};
    }

    McpResult<json> request(const std::string& method, const json& params, const std::atomic<bool>* cancelled) override {
        auto deadline = Clock::now() + m_timeout;
        int64_t id = m_next_id++;
        {
            std::lock_guard lock(m_mutex);
            if (m_ended) return Err{m_end};
            m_waiting.insert(id);
        }
        auto forget = [&] {
            std::lock_guard lock(m_mutex);
            m_waiting.erase(id);
            m_answers.erase(id);
        };
        auto posted = post(request_message(id, method, params), deadline, cancelled);
        if (!posted) {
            forget();
            if (posted.error().kind == Failure::Kind::Cancelled) cancel_on_server(id);
            return Err{posted.error()};
        }
        // A server may answer in the POST's own body instead of on the stream.
        if (const json* answer = response_to(*posted, id)) {
            forget();
            return answer_of(*answer);
        }
        std::unique_lock lock(m_mutex);
        for (;;) {
            if (auto it = m_answers.find(id); it != m_answers.end()) {
                json answer = std::move(it->second);
                m_answers.erase(it);
                m_waiting.erase(id);
                return answer_of(answer);
            }
            if (m_ended) {
                m_waiting.erase(id);
                return Err{m_end};
            }
            if (is_cancelled(cancelled)) {
                m_waiting.erase(id);
                lock.unlock();
                cancel_on_server(id);
                return Err{cancelled_failure()};
            }
            auto now = Clock::now();
            if (now >= deadline) {
                m_waiting.erase(id);
                return Err{failed(no_answer(method, m_timeout))};
            }
            m_cv.wait_until(lock, std::min(deadline, now + kCancelPoll));
        }
    }

    McpResult<void> notify(const std::string& method, const json& params) override {
        auto posted = post(notification(method, params), Clock::now() + m_timeout, nullptr);
        if (!posted) return Err{posted.error()};
        return {};
    }

    void terminate() override { stop(); }

    bool alive() const override {
        std::lock_guard lock(m_mutex);
        return !m_ended;
    }

private:
    void stop() {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_cv.notify_all();
    }

    // Posts one message to the stream's address; the messages of the answer's body, if any.
    McpResult<std::vector<json>> post(const json& message, Clock::time_point deadline, const std::atomic<bool>* cancelled) {
        std::string endpoint;
        {
            std::lock_guard lock(m_mutex);
            endpoint = m_endpoint;
        }
        if (endpoint.empty()) return Err{failed("the server's event stream has named no address for messages yet")};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return Err{failed(no_answer(message.value("method", "the server"), m_timeout))};
        Exchange x;
        x.cancelled = cancelled;
        std::string body = dump_json(message);
        long status = TRY(perform({endpoint, {{"Content-Type", "application/json"}}, m_headers, body, nullptr, left}, &x));
        TRY_VOID(check_status(status));
        if (x.body.find_first_not_of(" \t\r\n") == std::string::npos) return std::vector<json>{};
        return messages_of(x);
    }

    // Tells the server that a request was given up, so it may stop its work; its late answer is
    // dropped by its id. Quick, whatever the server does.
    void cancel_on_server(int64_t id) {
        json message = notification("notifications/cancelled", {{"requestId", id}, {"reason", "The run was stopped"}});
        (void)post(message, Clock::now() + std::min(m_timeout, std::chrono::milliseconds(2000)), nullptr);
    }

    // ------------------------------------------------ the reading thread

    // The stream's head: only an event stream answered 200 is read on.
    bool on_stream_head(const EngineHead& head) {
        if (head.status == 401 || head.status == 403) return refuse(unauthorized());
        if (head.status != 200) return refuse(failed(fmt::format("the server answered HTTP {}", head.status)));
        if (!lower(header_value(head, "content-type")).starts_with("text/event-stream"))
            return refuse(failed("the server's answer is not an event stream"));
        return true;
    }

    bool on_stream_bytes(std::string_view piece) {
        std::vector<SseEvent> events;
        bool ok = m_parser.feed(piece, events);
        for (const SseEvent& e : events)
            if (!take(e)) return false;
        if (!ok) return refuse(failed("the server sent a message larger than 16 MiB"));
        return true;
    }

    // Ends the stream with `why`; answers false, which stops the transfer.
    bool refuse(Failure why) {
        m_refused = std::move(why);
        return false;
    }

    // One event of the stream; false when it ends the stream.
    bool take(const SseEvent& e) {
        if (e.type == "endpoint") {
            std::lock_guard lock(m_mutex);
            if (!m_endpoint.empty()) return true;
            auto resolved = resolve_reference(m_url, e.data);
            auto target = resolved ? parse_url(*resolved) : std::nullopt;
            auto own = parse_url(m_url);
            if (!target || !own || (target->scheme != "http" && target->scheme != "https")) {
                m_refused = failed("the server's event stream named no usable address for messages");
                return false;
            }
            if (!same_origin(*target, *own)) {
                m_refused = failed(fmt::format("the server named another site for its messages ({}://{}{}): refused",
                                               target->scheme, target->host, target->port.empty() ? "" : ":" + target->port));
                return false;
            }
            m_endpoint = target->normalized;
            m_cv.notify_all();
            return true;
        }
        if (!e.type.empty() && e.type != "message") return true;
        json message = parse_message(e.data);
        if (!message.is_object()) return true;
        if (message.contains("method")) {
            // A request of the server's own (ping, roots, sampling): answered, never followed.
            if (!message.contains("id")) return true;
            json reply = message["method"] == "ping"
                                 ? json{{"jsonrpc", "2.0"}, {"id", message["id"]}, {"result", json::object()}}
                                 : json{{"jsonrpc", "2.0"}, {"id", message["id"]},
                                        {"error", {{"code", -32601}, {"message", "not supported by this client"}}}};
            std::lock_guard lock(m_mutex);
            // A server that asks faster than it takes the answers loses the newest ones.
            if (m_outbox.size() < kMaxPendingReplies) m_outbox.push_back(std::move(reply));
            m_cv.notify_all();
            return true;
        }
        if (!message.contains("id") || !message["id"].is_number_integer()) return true;
        std::lock_guard lock(m_mutex);
        int64_t id = message["id"].get<int64_t>();
        if (m_waiting.count(id)) {
            m_answers[id] = std::move(message);
            m_cv.notify_all();
        }
        return true;
    }

    void read_stream() {
        // Reaching the server takes at most a request's time; the stream itself lasts as long as
        // the session (a server that stops answering is found by the requests' own deadlines).
        HttpClientSettings settings;
        settings.connect_timeout = m_timeout;
        auto client = HttpClient::build(settings);
        if (!client) return end_stream(failed("could not start an HTTP transfer"));
        EngineRequest request;
        request.url = m_url;
        request.headers = header_pairs({{"Accept", "text/event-stream"}, {"Cache-Control", "no-cache"}}, m_headers);
        auto outcome = net::transfer_blocking(*client, std::move(request),
                                              {.on_head = [this](const EngineHead& head) { return on_stream_head(head); },
                                               .on_piece = [this](std::string_view piece) { return on_stream_bytes(piece); }},
                                              &m_stop);
        if (m_refused) return end_stream(*m_refused);
        if (m_stop.load()) return end_stream(failed("the connection to the server was closed"));
        if (outcome.end == net::BlockingOutcome::End::Failed)
            return end_stream(failed(fmt::format("the server's event stream broke: {}", outcome.failure.summary)));
        end_stream(failed("the server closed its event stream"));
    }

    // The answering thread: posts the answers to the server's requests, in order, once the stream
    // has named where messages go; ends with the session.
    void answer_server_requests() {
        for (;;) {
            std::vector<json> replies;
            {
                std::unique_lock lock(m_mutex);
                m_cv.wait(lock, [this] { return m_stop.load() || m_ended || (!m_endpoint.empty() && !m_outbox.empty()); });
                if (m_stop.load() || m_ended) return;
                replies = std::exchange(m_outbox, {});
            }
            for (const json& reply : replies)
                (void)post(reply, Clock::now() + std::min(m_timeout, std::chrono::milliseconds(10000)), &m_stop);
        }
    }

    void end_stream(Failure why) {
        std::lock_guard lock(m_mutex);
        m_ended = true;
        m_end = std::move(why);
        m_cv.notify_all();
    }

    const std::string m_url;
    const Headers m_headers;
    const std::chrono::milliseconds m_timeout;

    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    std::string m_endpoint;               // where messages go, once the stream named it
    std::set<int64_t> m_waiting;          // requests whose answers are awaited
    std::map<int64_t, json> m_answers;    // their answers, as they came
    bool m_ended = false;
    Failure m_end;
    std::atomic<int64_t> m_next_id{1};
    std::vector<json> m_outbox;           // answers to the server's requests, not yet posted

    // The reading thread's own.
    SseParser m_parser;
    std::optional<Failure> m_refused;
    std::atomic<bool> m_stop{false};
    std::thread m_reader;
    std::thread m_answerer;
};

}  // namespace

std::unique_ptr<Session> http_session(std::string url, Headers headers, std::chrono::milliseconds timeout) {
    return std::make_unique<HttpSession>(std::move(url), std::move(headers), timeout);
}

McpResult<std::unique_ptr<Session>> sse_session(std::string url, Headers headers, std::chrono::milliseconds timeout,
                                                const std::atomic<bool>* cancelled) {
    auto session = std::make_unique<SseSession>(std::move(url), std::move(headers), timeout);
    TRY_VOID(session->open(cancelled));
    return std::unique_ptr<Session>(std::move(session));
}

}  // namespace vantorelle::runtime::mcp::transport
