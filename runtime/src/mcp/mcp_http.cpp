// The MCP transports over a URL: streamable HTTP (each message a POST, answered with JSON or an
// event stream) and the older event-stream transport (one long GET whose events carry the
// answers, messages posted to the address its first event names). Both send the entry's headers
// (with the sign-in's bearer token), keep to the same limits and deadlines, and end a request at
// once when its run is cancelled. TLS verification stays on (libcurl's default); no redirects are
// followed.

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "base/sse.h"
#include "base/url.h"
#include "mcp/mcp_transport.h"

namespace vantorelle::runtime::mcp::transport {

namespace {

using Clock = std::chrono::steady_clock;

void init_curl() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// A header line's name (lowercased) and value (trimmed), or nothing for a line without a colon.
std::optional<std::pair<std::string, std::string>> header_of(std::string_view line) {
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string value(line.substr(colon + 1));
    auto first = value.find_first_not_of(" \t");
    auto last = value.find_last_not_of(" \t\r\n");
    value = first == std::string::npos ? "" : value.substr(first, last - first + 1);
    return std::make_pair(lower(std::string(line.substr(0, colon))), std::move(value));
}

// The transport's own header lines, then the entry's. Names and values with line breaks would
// split the request: they are left out.
curl_slist* header_list(const std::vector<std::string>& own, const Headers& entry) {
    curl_slist* list = nullptr;
    for (const std::string& line : own) list = curl_slist_append(list, line.c_str());
    for (const auto& [name, value] : entry) {
        if (name.find_first_of("\r\n:") != std::string::npos || value.find_first_of("\r\n") != std::string::npos) continue;
        list = curl_slist_append(list, fmt::format("{}: {}", name, value).c_str());
    }
    return list;
}

Failure unauthorized() { return {Failure::Kind::Unauthorized, "the server asks to sign in"}; }

// What a POST brought back.
struct Exchange {
    std::string body;
    std::string content_type;
    std::string session_id;
    bool too_large = false;
    const std::atomic<bool>* cancelled = nullptr;
};

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return is_cancelled(static_cast<Exchange*>(user)->cancelled) ? 1 : 0;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* x = static_cast<Exchange*>(user);
    size_t n = size * count;
    if (x->body.size() + n > kMaxMessage) {
        x->too_large = true;
        return 0;
    }
    x->body.append(data, n);
    return n;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* x = static_cast<Exchange*>(user);
    if (auto h = header_of(std::string_view(data, size * count))) {
        if (h->first == "content-type") x->content_type = lower(h->second);
        if (h->first == "mcp-session-id") x->session_id = h->second;
    }
    return size * count;
}

struct Post {
    const std::string& url;
    std::vector<std::string> own_headers;
    const Headers& headers;
    std::string_view body;
    const char* verb = nullptr;  // another method than POST, without a body
    std::chrono::milliseconds timeout;
};

// One request; its status, or why it failed.
McpResult<long> perform(const Post& p, Exchange* x) {
    init_curl();
    CURL* curl = curl_easy_init();
    if (!curl) return Err{failed("could not start an HTTP transfer")};
    curl_slist* headers = header_list(p.own_headers, p.headers);
    curl_easy_setopt(curl, CURLOPT_URL, p.url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    if (p.verb) {
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, p.verb);
    } else {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, p.body.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(p.body.size()));
    }
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, x);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, x);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(p.timeout.count(), 1)));
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    if (x->cancelled) {
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, x);
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    }
    CURLcode code = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    if (x->too_large) return Err{failed("the server's answer is larger than 16 MiB")};
    if (code == CURLE_ABORTED_BY_CALLBACK) return Err{cancelled_failure()};
    if (code == CURLE_OPERATION_TIMEDOUT) return Err{failed(fmt::format("no answer within {} s", (p.timeout.count() + 999) / 1000))};
    if (code != CURLE_OK) return Err{failed(curl_easy_strerror(code))};
    return status;
}

McpResult<void> check_status(long status) {
    if (status == 401 || status == 403) return Err{unauthorized()};
    if (status >= 400) return Err{failed(fmt::format("the server answered HTTP {}", status))};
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
    std::vector<std::string> own_headers() const {
        std::vector<std::string> lines = {"Content-Type: application/json", "Accept: application/json, text/event-stream",
                                          fmt::format("MCP-Protocol-Version: {}", kProtocolVersion)};
        if (!m_session_id.empty()) lines.push_back(fmt::format("Mcp-Session-Id: {}", m_session_id));
        return lines;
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

bool same_origin(const ParsedUrl& a, const ParsedUrl& b) { return a.scheme == b.scheme && a.host == b.host && a.port == b.port; }

// The stream is read on a thread of its own (libcurl's multi interface, woken at once to stop);
// requests post their message and wait for the answer the stream brings, each with its deadline.
// Requests of the server's own (ping) are answered from the reading thread. The address messages
// go to must be on the stream's own site, so the entry's headers and the sign-in's token never
// reach another one.
class SseSession final : public Session {
public:
    SseSession(std::string url, Headers headers, std::chrono::milliseconds timeout)
        : m_url(std::move(url)), m_headers(std::move(headers)), m_timeout(timeout), m_parser(kMaxMessage) {
        init_curl();
        m_multi = curl_multi_init();
    }

    ~SseSession() override {
        stop();
        if (m_reader.joinable()) m_reader.join();
        if (m_multi) curl_multi_cleanup(m_multi);
    }

    McpResult<void> open(const std::atomic<bool>* cancelled) {
        if (!m_multi) return Err{failed("could not start an HTTP transfer")};
        m_reader = std::thread([this] { read_stream(); });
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
        m_stop = true;
        if (m_multi) curl_multi_wakeup(m_multi);
    }

    // Posts one message to the stream's address; the messages of the answer's body, if any.
    McpResult<std::vector<json>> post(const json& message, Clock::time_point deadline, const std::atomic<bool>* cancelled) {
        std::string endpoint;
        {
            std::lock_guard lock(m_mutex);
            endpoint = m_endpoint;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return Err{failed(no_answer(message.value("method", "the server"), m_timeout))};
        Exchange x;
        x.cancelled = cancelled;
        std::string body = dump_json(message);
        long status = TRY(perform({endpoint, {"Content-Type: application/json"}, m_headers, body, nullptr, left}, &x));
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

    static size_t on_stream_header(char* data, size_t size, size_t count, void* user) {
        auto* self = static_cast<SseSession*>(user);
        std::string_view line(data, size * count);
        if (auto h = header_of(line); h && h->first == "content-type") self->m_content_type = lower(h->second);
        if (line != "\r\n" && line != "\n") return size * count;
        // The end of a head: only an event stream answered 200 is read on.
        long status = 0;
        curl_easy_getinfo(self->m_stream, CURLINFO_RESPONSE_CODE, &status);
        if (status < 200) return size * count;
        if (status == 401 || status == 403) return self->refuse(unauthorized(), size * count);
        if (status != 200) return self->refuse(failed(fmt::format("the server answered HTTP {}", status)), size * count);
        if (!self->m_content_type.starts_with("text/event-stream"))
            return self->refuse(failed("the server's answer is not an event stream"), size * count);
        return size * count;
    }

    static size_t on_stream_bytes(char* data, size_t size, size_t count, void* user) {
        auto* self = static_cast<SseSession*>(user);
        std::vector<SseEvent> events;
        bool ok = self->m_parser.feed(std::string_view(data, size * count), events);
        for (const SseEvent& e : events)
            if (!self->take(e)) return 0;
        if (!ok) return self->refuse(failed("the server sent a message larger than 16 MiB"), size * count);
        return size * count;
    }

    // Ends the stream with `why`; answers what makes libcurl stop the transfer (any count but the
    // one it handed over).
    size_t refuse(Failure why, size_t taken) {
        m_refused = std::move(why);
        return taken == 0 ? 1 : 0;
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
            if (message["method"] == "ping")
                m_outbox.push_back({{"jsonrpc", "2.0"}, {"id", message["id"]}, {"result", json::object()}});
            else
                m_outbox.push_back({{"jsonrpc", "2.0"}, {"id", message["id"]},
                                    {"error", {{"code", -32601}, {"message", "not supported by this client"}}}});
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
        CURL* curl = curl_easy_init();
        if (!curl) return end_stream(failed("could not start an HTTP transfer"));
        m_stream = curl;
        curl_slist* headers = header_list({"Accept: text/event-stream", "Cache-Control: no-cache"}, m_headers);
        curl_easy_setopt(curl, CURLOPT_URL, m_url.c_str());
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_stream_bytes);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_stream_header);
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, this);
        // Reaching the server takes at most a request's time; the stream itself lasts as long as
        // the session (a server that stops answering is found by the requests' own deadlines).
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(m_timeout.count()));
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_multi_add_handle(m_multi, curl);
        int running = 1;
        while (running && !m_stop.load()) {
            if (curl_multi_perform(m_multi, &running) != CURLM_OK) break;
            answer_server_requests();
            if (running) curl_multi_poll(m_multi, nullptr, 0, 1000, nullptr);
        }
        CURLcode code = CURLE_OK;
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(m_multi, &left))
            if (msg->msg == CURLMSG_DONE) code = msg->data.result;
        curl_multi_remove_handle(m_multi, curl);
        curl_easy_cleanup(curl);
        curl_slist_free_all(headers);
        if (m_refused) return end_stream(*m_refused);
        if (m_stop.load()) return end_stream(failed("the connection to the server was closed"));
        if (running == 0 && code != CURLE_OK)
            return end_stream(failed(fmt::format("the server's event stream broke: {}", curl_easy_strerror(code))));
        end_stream(failed("the server closed its event stream"));
    }

    void answer_server_requests() {
        std::vector<json> replies = std::exchange(m_outbox, {});
        for (const json& reply : replies) (void)post(reply, Clock::now() + std::min(m_timeout, std::chrono::milliseconds(10000)), nullptr);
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

    // The reading thread's own.
    CURLM* m_multi = nullptr;
    CURL* m_stream = nullptr;
    SseParser m_parser;
    std::string m_content_type;
    std::optional<Failure> m_refused;
    std::vector<json> m_outbox;  // answers to the server's requests
    std::atomic<bool> m_stop{false};
    std::thread m_reader;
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
