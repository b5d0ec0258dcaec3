#pragma once
// A one-shot HTTP listener on 127.0.0.1 for browser redirects back into the app (the sign-in
// callback, integration returns): bind, accept, read one request head, route on its target,
// answer with a small HTML page, close.
//
// Calls block with poll() time limits, so they belong on a worker thread. Every wait also ends
// at once when the caller's stop says so (a sign-out, a listener replaced), checked a few times a
// second. An asynchronous caller can instead take the descriptors (non-blocking) into its own
// reactor and use `request_target`, `compose_loopback_response` and `render_page`, which do no I/O.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/unique_fd.h"

namespace vantorelle::net {

// An owned socket descriptor.
using Socket = UniqueFd;

// Asked while a call waits: true ends the wait (the call then reports a time-out or nothing).
using LoopbackStop = std::function<bool()>;

struct LoopbackListener {
    Socket socket;             // listening, non-blocking, bound to 127.0.0.1
    std::uint16_t port = 0;
    std::string redirect_uri;  // "http://127.0.0.1:{port}/callback"
};

// Binds 127.0.0.1 with a port the system chooses. Fails with the system error's text.
Result<LoopbackListener, std::string> bind_loopback();

struct LoopbackBindError {
    int code = 0;  // the system error (EADDRINUSE: another program holds the port)
    std::string text;
};
// Binds 127.0.0.1:`port`, a port fixed in advance (0: one the system chooses). A fixed port may be
// bound again while connections of an earlier listener still linger on it (SO_REUSEADDR).
Result<LoopbackListener, LoopbackBindError> bind_loopback_port(std::uint16_t port);

// Waits up to `timeout` for a connection. nullopt when none came in time or `stop` said so; an
// error text when accepting failed (a failure of one connection, the caller may accept again).
Result<std::optional<Socket>, std::string> accept_loopback(const LoopbackListener& listener,
                                                           std::chrono::milliseconds timeout,
                                                           const LoopbackStop& stop = {});

// How a listener goes on when accepting itself fails, which a lack of descriptors makes happen
// again at once: it pauses `first`, doubling up to `longest`, before each new try, and gives up
// once nothing but failures has come for `give_up_after`.
struct AcceptRetry {
    std::chrono::milliseconds first{10};
    std::chrono::milliseconds longest{1000};
    std::chrono::milliseconds give_up_after{10000};
};

// The pauses of one run of accept failures.
class AcceptBackoff {
public:
    explicit AcceptBackoff(AcceptRetry retry = {}) : m_retry(retry) {}
    // After a failure at `now`: the pause before the next try, or nullopt to give up.
    std::optional<std::chrono::milliseconds> failed(std::chrono::steady_clock::time_point now);

private:
    AcceptRetry m_retry;
    std::optional<std::chrono::steady_clock::time_point> m_since;
    std::chrono::milliseconds m_pause{0};
};

// Like accept_loopback, but a failing accept is tried again after the pauses of `retry`, until a
// connection comes, the timeout passes or `stop` says so (nullopt), or failures alone have lasted
// `retry.give_up_after` (the last failure's text).
Result<std::optional<Socket>, std::string> accept_loopback_retrying(const LoopbackListener& listener,
                                                                    std::chrono::milliseconds timeout,
                                                                    const LoopbackStop& stop = {},
                                                                    const AcceptRetry& retry = {});

struct LoopbackReadLimits {
    std::chrono::milliseconds per_read = std::chrono::seconds(10);
    // Bounds the whole head too, so a client trickling a byte at a time cannot hold the listener
    // for hours with reads that each arrive just in time.
    std::chrono::milliseconds per_connection = std::chrono::seconds(15);
    // Reading stops once this many bytes have arrived; one read is at most kLoopbackChunk bytes,
    // so a head is below max_head + kLoopbackChunk.
    std::size_t max_head = 16384;
};
inline constexpr std::size_t kLoopbackChunk = 2048;

enum class LoopbackReadError {
    TimedOut,  // a read or the connection's deadline passed first, or `stop` said so
    Failed,    // the connection failed
    NotUtf8,   // the bytes are not UTF-8
};

// Reads one request head: until "\r\n\r\n" arrives, the peer closes its side, or max_head bytes
// are in. Bytes after the blank line that came in the same read stay in the text. A head cut at
// max_head loses an incomplete UTF-8 character at its end rather than failing.
Result<std::string, LoopbackReadError> read_loopback_request(const Socket& connection,
                                                             const LoopbackReadLimits& limits = {},
                                                             const LoopbackStop& stop = {});

// The target of a "GET" request line (case-sensitive method); nullopt for any other method, a
// first line without a space, or an empty head. Headers and the version are not looked at.
std::optional<std::string> request_target(std::string_view head);

// The full response: status line ("200 OK", "400 Bad Request", "404 Not Found"), HTML content
// type, no-store, the body's byte length, connection: close, then the body.
std::string compose_loopback_response(std::string_view status, std::string_view body);

// Sends the response and shuts down the sending side. Errors (a peer gone, a peer that stops
// reading past `timeout`) are ignored: the caller drops the connection either way.
void write_loopback_response(const Socket& connection, std::string_view status, std::string_view body,
                             std::chrono::milliseconds timeout = std::chrono::seconds(10));

// The page telling the user to go back to the app, with the title (twice) and the message
// filled in. Neither is escaped: callers pass fixed texts without markup.
std::string render_page(std::string_view title, std::string_view message);

}  // namespace vantorelle::net
