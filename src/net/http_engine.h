#pragma once
// The host's one HTTP engine: a libcurl multi handle served by a thread of its own. Transfers
// to the same origin share connections (HTTP/2 streams are multiplexed on one connection; plain
// http speaks HTTP/1.1). Bodies are streamed to a sink piece by piece, never gathered; a sink
// may pause its transfer while its consumer is behind, and a transfer can be cancelled from any
// thread, which takes effect at once (the engine's wait is woken).
//
// Each transfer takes the settings of an HttpClient (time-outs, redirects, user agent, TLS
// trust); proxies come from the environment and TLS peers are always verified.

#include "net/http_client.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantorelle {

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

struct EngineRequest {
    std::string method = "GET";  // upper case
    std::string url;
    HeaderPairs headers;         // sent as given; an empty value is sent empty
    std::optional<std::string> body;
    // Extra "host:port:connect-host:connect-port" routes (CURLOPT_CONNECT_TO), for tests that
    // reach a fixed name on a loopback port.
    std::vector<std::string> connect_to;
};

struct EngineHead {
    long status = 0;
    HeaderPairs headers;  // as received, names as the peer wrote them, values trimmed
    std::string url;      // the effective URL
    long http_version = 0;  // CURL_HTTP_VERSION_* of the response
    long new_connections = 0;  // connections this transfer had to open (0: one was reused)
};

enum class BodyVerdict {
    Take,   // the piece was consumed
    Pause,  // not consumed: the transfer pauses and offers the same piece again once ready()
    Stop,   // end the transfer quietly; no further calls
};

// What ended a failed transfer, besides on_end's detailed text.
struct TransferFailure {
    std::string summary;     // the HTTP library's fixed text for the kind of failure
    bool timed_out = false;  // a time limit of the client's settings ended it
};

// The receiving side of one transfer. Every call is made on the engine thread, one at a time;
// none is made once the transfer was cancelled.
class TransferSink {
public:
    virtual ~TransferSink() = default;
    // The final response head (interim 1xx heads are skipped), before any body piece.
    virtual void on_head(EngineHead head) = 0;
    virtual BodyVerdict on_body(std::string_view piece) = 0;
    // While paused: may the body go on?
    virtual bool ready() = 0;
    // Asked a few times a second: false ends the transfer quietly (its consumer is gone).
    virtual bool wanted() = 0;
    // The end: nullopt when the transfer completed, else the HTTP library's description of the
    // failure. Not called after Stop or after the transfer was dropped for not being wanted.
    virtual void on_end(std::optional<std::string> error) = 0;
    // Just before on_end with an error: what kind of failure it was.
    virtual void on_failure(const TransferFailure&) {}
    // The transfer was dropped because wanted() said false.
    virtual void on_dropped() {}
};

class HttpEngine;

// Cancels its transfer; safe from any thread, more than once, and after the transfer ended.
class TransferHandle {
public:
    void cancel();
    bool cancelled() const { return m_cancelled.load(); }
    // The sink of this transfer, if paused, may be ready again: the engine asks it now rather
    // than at its next look. Safe from any thread; does nothing once the transfer ended.
    void nudge();

private:
    friend class HttpEngine;
    std::atomic<bool> m_cancelled{false};
    std::uint64_t m_id = 0;
    HttpEngine* m_engine = nullptr;
};

class HttpEngine {
public:
    // The process-wide engine, started on first use and never stopped.
    static HttpEngine& instance();

    HttpEngine();
    ~HttpEngine();
    HttpEngine(const HttpEngine&) = delete;
    HttpEngine& operator=(const HttpEngine&) = delete;

    // Starts a transfer with the client's settings. Failures to set it up arrive at on_end.
    std::shared_ptr<TransferHandle> start(const HttpClient& client, EngineRequest request, std::shared_ptr<TransferSink> sink);

    // Transfers currently in the engine (added and not yet finished).
    std::size_t active() const;

private:
    friend class TransferHandle;
    struct Impl;
    void request_cancel(std::uint64_t id);
    void wake();
    std::unique_ptr<Impl> m_impl;
};

}  // namespace vantorelle
