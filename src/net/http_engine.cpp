/*
 * Runs HTTP transfers on one thread around a libcurl multi handle. start builds the easy handle on
 * the caller's thread and queues the Transfer under a lock; run takes it over, lets libcurl call
 * on_header and on_write, and ends it through finish, which reports to the sink, or remove, which
 * does not. A cancel sets a flag that the callbacks look at, then queues an id for the engine
 * thread. The first https transfer to an origin goes ahead alone; others wait until it has a head
 * or has ended. Sinks are called without the lock held.
 */
#include "net/http_engine.h"

#include <curl/curl.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "base/url.h"
#include "platform/crash_handler.h"

namespace vantorelle {

namespace {

constexpr long kPieceSize = 64 * 1024;
constexpr auto kWantedInterval = std::chrono::milliseconds(200);
// How often a paused transfer asks its sink whether it may go on.
constexpr int kPausedRetryMs = 5;

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    // Line ends go only from the back, so a bare "\r\n" trims to nothing, which on_header takes as
    // the end of a head.
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

long status_of(std::string_view line) {
    // "HTTP/1.1 200 OK", "HTTP/2 200"
    auto space = line.find(' ');
    if (space == std::string_view::npos) return 0;
    long code = 0;
    int digits = 0;
    for (std::size_t i = space + 1; i < line.size() && digits < 3; ++i, ++digits) {
        char c = line[i];
        if (c < '0' || c > '9') return 0;
        code = code * 10 + (c - '0');
    }
    // Fewer than three digits give 0, as does a non-digit among them; head() then asks libcurl for
    // the code.
    return digits == 3 ? code : 0;
}

// One request from start to its end. libcurl holds raw pointers to the object, its error buffer
// and its request body, so it lives in a unique_ptr and must not move in memory; only ownership
// passes between the queues.
struct Transfer {
    std::uint64_t id = 0;
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    curl_slist* connect_to = nullptr;
    EngineRequest request;
    std::shared_ptr<TransferSink> sink;
    std::shared_ptr<TransferHandle> handle;
    char error[CURL_ERROR_SIZE] = {0};

    long status = 0;
    HeaderPairs received;
    bool head_sent = false;
    bool paused = false;
    bool stopped = false;
    std::string origin;   // "https://host:port" for https targets, else empty
    bool warmer = false;  // the first transfer of an origin whose connection is not known yet

    ~Transfer() {
        // The easy handle still refers to both lists, so it goes first. It must already be off the
        // multi handle.
        if (easy) curl_easy_cleanup(easy);
        curl_slist_free_all(headers);
        curl_slist_free_all(connect_to);
    }

    EngineHead head() const {
        EngineHead h;
        h.status = status;
        if (h.status == 0) curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &h.status);
        h.headers = received;
        char* url = nullptr;
        if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url) h.url = url;
        curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &h.http_version);
        curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &h.new_connections);
        return h;
    }

    void send_head() {
        head_sent = true;
        sink->on_head(head());
    }
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t n = size * count;
    // Returning less than n makes libcurl fail the transfer; finish stays silent for a cancelled
    // one.
    if (t->handle->cancelled()) return 0;
    if (t->head_sent) return n;  // trailers
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
        t->status = status_of(line);
        t->received.clear();
        return n;
    }
    std::string_view text = trim(line);
    if (text.empty()) {
        // End of a head: interim heads (100, 103) are skipped, the final one goes to the sink.
        if (t->status >= 100 && t->status < 200 && t->status != 101) {
            t->received.clear();
            return n;
        }
        t->send_head();
        // The sink may have cancelled from inside on_head.
        return t->handle->cancelled() ? 0 : n;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !t->received.empty()) {
        // An obsolete folded continuation line: joined to the previous value with one space.
        t->received.back().second.append(" ").append(text);
        return n;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return n;
    t->received.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
    return n;
}

size_t on_write(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t n = size * count;
    if (t->handle->cancelled()) return 0;
    if (!t->head_sent) {
        t->send_head();
        if (t->handle->cancelled()) return 0;
    }
    if (n == 0) return 0;
    switch (t->sink->on_body(std::string_view(data, n))) {
        case BodyVerdict::Take:
            return n;
        case BodyVerdict::Pause:
            t->paused = true;
            return CURL_WRITEFUNC_PAUSE;
        case BodyVerdict::Stop:
            // The 0 below ends the transfer as a write error; this mark keeps finish from
            // reporting that as a failure.
            t->stopped = true;
            return 0;
    }
    return 0;
}

bool has_header(const HeaderPairs& headers, std::string_view lower_name) {
    for (const auto& [name, value] : headers) {
        if (name.size() != lower_name.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < name.size() && same; ++i)
            same = static_cast<char>(std::tolower(static_cast<unsigned char>(name[i]))) == lower_name[i];
        if (same) return true;
    }
    return false;
}

}  // namespace

// The engine's state. lock guards incoming, cancels and stopping, which other threads touch; the
// maps below them belong to the engine thread and need no lock.
struct HttpEngine::Impl {
    CURLM* multi = nullptr;
    std::thread thread;

    mutable std::mutex lock;
    std::vector<std::unique_ptr<Transfer>> incoming;
    std::vector<std::uint64_t> cancels;
    bool stopping = false;

    std::atomic<std::uint64_t> next_id{1};
    std::atomic<std::size_t> active{0};

    // Engine thread only.
    std::unordered_map<std::uint64_t, std::unique_ptr<Transfer>> running;
    // HTTPS origins: until the first transfer's connection has answered, libcurl cannot know
    // that the peer multiplexes (nor how many streams it allows), and a burst of transfers would
    // open a connection each. The burst waits here for that first head instead.
    std::unordered_map<std::string, std::vector<std::unique_ptr<Transfer>>> warming;
    // Origins whose first transfer has had a head or ended; entries are not removed, so each
    // origin warms up once per engine.
    std::unordered_set<std::string> warm;
    std::vector<std::string> to_release;
    std::chrono::steady_clock::time_point next_wanted_check{};

    // curl_multi_wakeup may be called from any thread, and a call made before the loop reaches its
    // poll still makes that poll return at once.
    void wake() { curl_multi_wakeup(multi); }

    // Builds the easy handle; false (with the error filled in) when the request cannot be set up.
    bool prepare(Transfer& t, const HttpClient& client) {
        t.easy = curl_easy_init();
        if (!t.easy) {
            std::snprintf(t.error, sizeof t.error, "cannot create an HTTP request");
            return false;
        }
        CURL* e = t.easy;
        client.configure(e);
        curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.error);
        curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
        curl_easy_setopt(e, CURLOPT_URL, t.request.url.c_str());
        curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
        curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_write);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
        curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
        curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
        // Keeps the heads of a proxy's CONNECT answers away from on_header, which would take them
        // for the response's.
        curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kPieceSize);
        curl_easy_setopt(e, CURLOPT_VERBOSE, 0L);

        const std::string& method = t.request.method;
        bool sends_body = false;
        if (method == "HEAD") {
            curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
        } else if (t.request.body) {
            sends_body = true;
        } else if (method == "GET") {
            curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
        } else if (method == "POST" || method == "PUT" || method == "PATCH") {
            // An empty body is sent with "content-length: 0", as browsers do.
            sends_body = true;
        } else {
            curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
        }
        if (sends_body) {
            // Gives POSTFIELDS a non-null pointer with length 0; with null, libcurl would try to
            // read the body from its read callback.
            if (!t.request.body) t.request.body.emplace();
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.request.body->size()));
            curl_easy_setopt(e, CURLOPT_POSTFIELDS, t.request.body->data());
            // POSTFIELDS has made the request a POST, so another method, even GET with a body, has
            // to replace the name.
            if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
        }

        for (const auto& [name, value] : t.request.headers) {
            // "name;" is libcurl's way to send a header with an empty value ("name:" removes it).
            std::string line = value.empty() ? name + ";" : name + ": " + value;
            t.headers = curl_slist_append(t.headers, line.c_str());
        }
        // libcurl's own defaults that a browser would not send.
        if (sends_body && !has_header(t.request.headers, "content-type")) t.headers = curl_slist_append(t.headers, "Content-Type:");
        // Without this, libcurl may ask HTTP/1.1 servers for "100 Continue" before a larger body
        // and wait for the answer.
        if (!has_header(t.request.headers, "expect")) t.headers = curl_slist_append(t.headers, "Expect:");
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headers);

        for (const auto& route : t.request.connect_to) t.connect_to = curl_slist_append(t.connect_to, route.c_str());
        if (t.connect_to) curl_easy_setopt(e, CURLOPT_CONNECT_TO, t.connect_to);
        return true;
    }

    // Puts a queued transfer on the multi handle, parks it or ends it. With three transfers to one
    // new https origin, the first becomes the warmer and runs; the other two go to warming and
    // come through here again once the origin is warm.
    void admit(std::unique_ptr<Transfer> t) {
        // remove finds only running transfers, so one cancelled while queued or parked is dropped
        // here.
        if (t->handle->cancelled()) {
            --active;
            return;
        }
        if (!t->easy) {  // set-up failed
            finish(std::move(t), CURLE_FAILED_INIT);
            return;
        }
        if (!t->origin.empty() && !warm.count(t->origin)) {
            auto it = warming.find(t->origin);
            if (it != warming.end()) {
                it->second.push_back(std::move(t));
                return;
            }
            // The empty list marks the origin as being warmed, so the next transfer finds it and
            // parks.
            warming.emplace(t->origin, std::vector<std::unique_ptr<Transfer>>{});
            t->warmer = true;
        }
        if (curl_multi_add_handle(multi, t->easy) != CURLM_OK) {
            std::snprintf(t->error, sizeof t->error, "cannot start the HTTP request");
            finish(std::move(t), CURLE_FAILED_INIT);
            return;
        }
        std::uint64_t id = t->id;
        running.emplace(id, std::move(t));
    }

    void release_waiting() {
        while (!to_release.empty()) {
            std::string origin = std::move(to_release.back());
            to_release.pop_back();
            // Marked warm before the parked transfers are admitted, or the first of them would
            // become a warmer and the rest would park again. This happens even when the warmer
            // failed, so they do not wait for good.
            warm.insert(origin);
            auto it = warming.find(origin);
            if (it == warming.end()) continue;
            auto waiting = std::move(it->second);
            warming.erase(it);
            for (auto& t : waiting) admit(std::move(t));
        }
    }

    // Expects the easy handle off the multi handle, as t and its handle are destroyed on return.
    void finish(std::unique_ptr<Transfer> t, CURLcode code) {
        // Comes before the early return, so that parked transfers go on even when this one was
        // cancelled or stopped.
        if (t->warmer) to_release.push_back(t->origin);
        --active;
        if (t->handle->cancelled() || t->stopped) return;
        if (code == CURLE_OK) {
            if (!t->head_sent) t->send_head();
            if (t->handle->cancelled()) return;
            t->sink->on_end(std::nullopt);
            return;
        }
        std::string detail = t->error[0] ? std::string(t->error) : std::string(curl_easy_strerror(code));
        t->sink->on_failure({curl_easy_strerror(code), code == CURLE_OPERATION_TIMEDOUT});
        t->sink->on_end(std::move(detail));
    }

    // Ends a transfer without a word to its sink. An id that is no longer running, such as a late
    // cancel, is ignored.
    void remove(std::uint64_t id) {
        auto it = running.find(id);
        if (it == running.end()) return;
        curl_multi_remove_handle(multi, it->second->easy);
        if (it->second->warmer) to_release.push_back(it->second->origin);
        running.erase(it);
        --active;
    }

    void run() {
        while (true) {
            std::vector<std::unique_ptr<Transfer>> added;
            std::vector<std::uint64_t> cancelled;
            {
                std::lock_guard guard(lock);
                if (stopping) break;
                // Swapped out so that the lock is free while sinks run: a sink that cancels a
                // transfer takes this same mutex through request_cancel and would deadlock.
                added.swap(incoming);
                cancelled.swap(cancels);
            }
            for (auto& t : added) admit(std::move(t));
            for (std::uint64_t id : cancelled) remove(id);
            release_waiting();

            bool any_paused = false;
            for (auto& [id, t] : running) {
                if (!t->paused) continue;
                if (t->handle->cancelled() || !t->sink->ready()) {
                    any_paused = true;
                    continue;
                }
                // Cleared first because curl_easy_pause may call on_write before it returns, and
                // that sets it again if the sink still refuses.
                t->paused = false;
                curl_easy_pause(t->easy, CURLPAUSE_CONT);
                if (t->paused) any_paused = true;
            }

            auto now = std::chrono::steady_clock::now();
            if (now >= next_wanted_check) {
                next_wanted_check = now + kWantedInterval;
                std::vector<std::uint64_t> unwanted;
                for (auto& [id, t] : running)
                    if (!t->handle->cancelled() && !t->sink->wanted()) unwanted.push_back(id);
                for (std::uint64_t id : unwanted) {
                    // This copy keeps the sink alive after remove destroys its Transfer.
                    auto sink = running[id]->sink;
                    remove(id);
                    sink->on_dropped();
                }
            }

            int still = 0;
            curl_multi_perform(multi, &still);
            int queued = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
                if (msg->msg != CURLMSG_DONE) continue;
                Transfer* raw = nullptr;
                curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &raw);
                // Read before the handle is removed, as msg does not survive
                // curl_multi_remove_handle.
                CURLcode code = msg->data.result;
                curl_multi_remove_handle(multi, msg->easy_handle);
                auto it = running.find(raw->id);
                if (it == running.end()) continue;
                std::unique_ptr<Transfer> done = std::move(it->second);
                running.erase(it);
                finish(std::move(done), code);
            }
            // Done here rather than in on_header, since libcurl refuses to add handles from within
            // its callbacks.
            for (auto& [id, t] : running) {
                if (t->warmer && t->head_sent) {
                    t->warmer = false;
                    to_release.push_back(t->origin);
                }
            }
            if (!to_release.empty()) {
                release_waiting();
                curl_multi_perform(multi, &still);
            }
            // A transfer that paused itself during this turn is looked at again soon, like one that
            // stayed paused: waiting the long interval here would hold its body back that long.
            for (auto& [id, t] : running) any_paused = any_paused || t->paused;
            // 5 ms while something is paused, 1000 ms when nothing runs, otherwise 200 ms; socket
            // activity or a wake ends the wait sooner.
            int timeout = any_paused ? kPausedRetryMs : running.empty() ? 1000 : static_cast<int>(kWantedInterval.count());
            curl_multi_poll(multi, nullptr, 0, timeout, nullptr);
        }
        // Taken off the multi handle before clear destroys the easy handles; the sinks hear
        // nothing.
        for (auto& [id, t] : running) curl_multi_remove_handle(multi, t->easy);
        running.clear();
    }
};

void TransferHandle::cancel() {
    // The flag is set before the id is queued, so callbacks refuse data even before the engine
    // thread reads the queue; later calls stop here.
    if (m_cancelled.exchange(true)) return;
    if (m_engine) m_engine->request_cancel(m_id);
}

void TransferHandle::nudge() {
    if (m_engine && !cancelled()) m_engine->wake();
}

void HttpEngine::wake() { m_impl->wake(); }

HttpEngine& HttpEngine::instance() {
    // Never destroyed: transfers may still be winding down while the process ends.
    static HttpEngine* engine = new HttpEngine();
    return *engine;
}

HttpEngine::HttpEngine() : m_impl(std::make_unique<Impl>()) {
    (void)HttpClient::build(HttpClientSettings{});  // global libcurl initialisation, once
    m_impl->multi = curl_multi_init();
    if (!m_impl->multi) fatal("cannot create the HTTP engine");
    curl_multi_setopt(m_impl->multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    curl_multi_setopt(m_impl->multi, CURLMOPT_MAX_CONCURRENT_STREAMS, 1000L);
    m_impl->thread = std::thread([impl = m_impl.get()] {
        platform::prepare_thread_for_crashes();
        impl->run();
    });
}

HttpEngine::~HttpEngine() {
    {
        std::lock_guard guard(m_impl->lock);
        m_impl->stopping = true;
    }
    m_impl->wake();
    // The join comes before the clean-up, since the loop uses the multi handle until it returns.
    if (m_impl->thread.joinable()) m_impl->thread.join();
    {
        std::lock_guard guard(m_impl->lock);
        m_impl->incoming.clear();
    }
    curl_multi_cleanup(m_impl->multi);
}

std::shared_ptr<TransferHandle> HttpEngine::start(const HttpClient& client, EngineRequest request, std::shared_ptr<TransferSink> sink) {
    auto t = std::make_unique<Transfer>();
    t->id = m_impl->next_id++;
    t->request = std::move(request);
    t->sink = std::move(sink);
    t->handle = std::make_shared<TransferHandle>();
    t->handle->m_id = t->id;
    t->handle->m_engine = this;
    // A URL without a port and one with an explicit 443 give the same origin, so they share one
    // warm-up; other schemes leave it empty and skip the wait.
    if (auto url = parse_url(t->request.url); url && url->scheme == "https")
        t->origin = "https://" + url->host + ":" + (url->port.empty() ? std::string("443") : url->port);
    if (!m_impl->prepare(*t, client)) {
        curl_easy_cleanup(t->easy);
        // A null handle tells admit that set-up failed, so the error reaches the sink from the
        // engine thread like any other.
        t->easy = nullptr;
    }
    auto handle = t->handle;
    // Counted before the queue shows it, or the engine thread could finish it first and take the
    // unsigned count below zero.
    ++m_impl->active;
    {
        std::lock_guard guard(m_impl->lock);
        m_impl->incoming.push_back(std::move(t));
    }
    m_impl->wake();
    return handle;
}

std::size_t HttpEngine::active() const { return m_impl->active.load(); }

void HttpEngine::request_cancel(std::uint64_t id) {
    {
        std::lock_guard guard(m_impl->lock);
        m_impl->cancels.push_back(id);
    }
    m_impl->wake();
}

}  // namespace vantorelle
