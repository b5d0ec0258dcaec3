#include "net/loopback.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "base/text.h"


namespace vantorelle::net {

namespace {

using Clock = std::chrono::steady_clock;

// Copies the text at once, because strerror may reuse its buffer on the next call.
std::string system_error_text(int err) { return std::strerror(err); }

// How often a wait asks its stop.
constexpr std::chrono::milliseconds kStopSlice{100};

// Waits for `events` until `deadline` or until `stop` says so. 1: ready, 0: the deadline passed
// or the wait was stopped, -1: poll failed.
int wait_for(int fd, short events, Clock::time_point deadline, const LoopbackStop& stop = {}) {
    for (;;) {
        // Asked before the first poll too, so a stop that is already true wins over a descriptor
        // that is ready.
        if (stop && stop()) return 0;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return 0;
        // The cast above rounds down, so one millisecond is added to keep poll from waking just
        // short of the deadline and spinning. With a stop and 250 ms left, the waits are about
        // 100, 100 and 51 ms; without one, a single wait of 251 ms.
        const std::int64_t slice = stop ? std::min<std::int64_t>(left.count() + 1, kStopSlice.count()) : left.count() + 1;
        pollfd p{fd, events, 0};
        // The cap keeps the cast to int in range; a longer wait simply goes round the loop again.
        const int rc = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(slice, 1 << 30)));
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0) return -1;
        if (rc == 0) continue;  // re-check the clock; poll may wake a little early
        // An error or hang-up on the descriptor also counts as ready, so the caller's next recv,
        // send or accept is what reports it.
        return 1;
    }
}

// Reads and drops what the peer still sends, for a short while, so that closing with unread
// bytes does not reset the connection before the browser has read the answer.
void drain_input(int fd, Clock::time_point deadline) {
    char sink[4096];
    std::size_t total = 0;
    // The total is tested before each read, so up to 65535 + 4096 bytes may be taken. Without this
    // bound a peer that keeps sending would hold the call until the deadline.
    while (total < 65536 && wait_for(fd, POLLIN, deadline) == 1) {
        const ssize_t n = ::recv(fd, sink, sizeof sink, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n <= 0) return;
        total += static_cast<std::size_t>(n);
    }
}

// The policy in the head allows inline styles and nothing else, so the page has to stay
// self-contained: a script or an outside image added here would not load. The logo is inline SVG
// markup for that reason.
constexpr std::string_view kPageTemplate =
    "<!doctype html>\n"
    "<html lang=\"en\">\n"
    "<head>\n"
    "<meta charset=\"utf-8\">\n"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
    "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'\">\n"
    "<title>__TITLE__</title>\n"
    "<style>\n"
    ":root{color-scheme:light}\n"
    "*{box-sizing:border-box}\n"
    "html,body{height:100%;margin:0}\n"
    "body{display:flex;align-items:center;justify-content:center;padding:24px;background:#fff;color:#202124;"
    "font-family:-apple-system,BlinkMacSystemFont,\"Segoe UI\",Roboto,Helvetica,Arial,sans-serif;"
    "-webkit-font-smoothing:antialiased}\n"
    "main{display:flex;flex-direction:column;align-items:center;text-align:center;max-width:720px}\n"
    ".brand{display:flex;align-items:center;gap:14px;font-size:clamp(34px,6vw,52px);font-weight:600;"
    "letter-spacing:-.03em;line-height:1}\n"
    ".brand svg{width:1.15em;height:1.15em}\n"
    "h1{margin:40px 0 0;font-size:clamp(26px,5vw,44px);font-weight:400;letter-spacing:-.01em;line-height:1.2}\n"
    "p{margin:28px 0 0;font-size:clamp(15px,2vw,18px);line-height:1.5;color:#5f6368}\n"
    "</style>\n"
    "</head>\n"
    "<body>\n"
    "<main>\n"
    "<div class=\"brand\">\n"
    "<svg viewBox=\"0 0 80 80\" aria-hidden=\"true\" fill=\"#FF4800\" stroke=\"#FF4800\" stroke-width=\"1.3\" "
    "stroke-linejoin=\"round\">\n"
    "<rect x=\"11.1\" y=\"26.1\" width=\"17.8\" height=\"17.8\" rx=\"2.6\" transform=\"rotate(45 20 35)\"/>\n"
    "<rect x=\"31.1\" y=\"6.1\" width=\"17.8\" height=\"17.8\" rx=\"2.6\" transform=\"rotate(45 40 15)\"/>\n"
    "<rect x=\"51.1\" y=\"26.1\" width=\"17.8\" height=\"17.8\" rx=\"2.6\" transform=\"rotate(45 60 35)\"/>\n"
    "<path d=\"M40 44 L43.5 56.5 L56 60 L43.5 63.5 L40 76 L36.5 63.5 L24 60 L36.5 56.5 Z\"/>\n"
    "</svg>\n"
    "<span>Vantorelle</span>\n"
    "</div>\n"
    "<h1>__TITLE__</h1>\n"
    "<p>__MESSAGE__</p>\n"
    "</main>\n"
    "</body>\n"
    "</html>";

// The search goes on after the inserted text, so a replacement that itself contains `from` is not
// replaced again and cannot loop.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

}  // namespace

Result<LoopbackListener, std::string> bind_loopback() {
    auto bound = bind_loopback_port(0);
    if (!bound) return Err{bound.error().text};
    return std::move(bound).value();
}

Result<LoopbackListener, LoopbackBindError> bind_loopback_port(std::uint16_t port) {
    auto failure = [] {
        // errno is taken before anything else runs. The result is also built before the caller's
        // socket is destroyed, so closing it cannot change the code reported.
        const int code = errno;
        return Err{LoopbackBindError{code, system_error_text(code)}};
    };
    Socket sock(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!sock.valid()) return failure();
    // The option's result is not checked: if the address is still taken, bind reports it.
    if (port != 0) {
        int yes = 1;
        ::setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return failure();
    if (::listen(sock.get(), 16) != 0) return failure();
    // With port 0 the number is known only after bind, so it is read back from the socket, and the
    // redirect address is built from that value rather than from the argument.
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    if (::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&bound), &len) != 0) return failure();
    LoopbackListener listener;
    listener.port = ntohs(bound.sin_port);
    listener.redirect_uri = fmt::format("http://127.0.0.1:{}/callback", listener.port);
    listener.socket = std::move(sock);
    return listener;
}

Result<std::optional<Socket>, std::string> accept_loopback(const LoopbackListener& listener,
                                                           std::chrono::milliseconds timeout, const LoopbackStop& stop) {
    const auto deadline = Clock::now() + timeout;
    const int fd = listener.socket.get();
    for (;;) {
        const int ready = wait_for(fd, POLLIN, deadline, stop);
        if (ready == 0) return std::optional<Socket>{};
        if (ready < 0) return Err{system_error_text(errno)};
        // On Linux an accepted socket does not inherit the listener's non-blocking mode, so it is
        // set here; the read and write loops rely on EAGAIN instead of blocking past their
        // deadlines.
        const int conn = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (conn >= 0) return std::optional<Socket>(Socket(conn));
        // The peer may have given up between poll and accept; wait for the next one.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) continue;
        return Err{system_error_text(errno)};
    }
}

// The time of the first failure is kept and never reset, so one object serves one run of failures.
// By default the pauses are 10, 20, 40, 80, 160, 320, 640 and then 1000 ms. If each try fails at
// once, the eighth failure comes at about 1270 ms and the seventeenth, at about 10270 ms, gives
// up.
std::optional<std::chrono::milliseconds> AcceptBackoff::failed(Clock::time_point now) {
    if (!m_since) {
        m_since = now;
        m_pause = m_retry.first;
    } else {
        m_pause = std::min(m_pause * 2, m_retry.longest);
    }
    if (now - *m_since >= m_retry.give_up_after) return std::nullopt;
    return m_pause;
}

Result<std::optional<Socket>, std::string> accept_loopback_retrying(const LoopbackListener& listener,
                                                                    std::chrono::milliseconds timeout,
                                                                    const LoopbackStop& stop, const AcceptRetry& retry) {
    const auto deadline = Clock::now() + timeout;
    AcceptBackoff backoff(retry);
    for (;;) {
        // Each try gets only what is left of the whole timeout, so failures and pauses shorten it.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0 || (stop && stop())) return std::optional<Socket>{};
        auto accepted = accept_loopback(listener, left, stop);
        // An empty result, from a time-out or a stop, counts as success here and is returned too;
        // only errors reach the backoff.
        if (accepted) return accepted;
        auto pause = backoff.failed(Clock::now());
        if (!pause) return accepted;
        // The pause ends early for the caller's stop; the loop then sees it.
        const auto resume = std::min(deadline, Clock::now() + *pause);
        // Sleeps in steps of at most 100 ms so that a stop is noticed during a one-second pause.
        while (Clock::now() < resume && !(stop && stop()))
            std::this_thread::sleep_for(std::min<Clock::duration>(kStopSlice, resume - Clock::now()));
    }
}

Result<std::string, LoopbackReadError> read_loopback_request(const Socket& connection,
                                                             const LoopbackReadLimits& limits, const LoopbackStop& stop) {
    const int fd = connection.get();
    const auto connection_deadline = Clock::now() + limits.per_connection;
    std::string head;
    head.reserve(kLoopbackChunk);
    char chunk[kLoopbackChunk];
    bool cut = false;
    for (;;) {
        // The earlier limit wins. With the defaults, bytes arriving at 9 s leave the next read
        // until 15 s, not 19 s.
        const auto deadline = std::min(connection_deadline, Clock::now() + limits.per_read);
        const int ready = wait_for(fd, POLLIN, deadline, stop);
        if (ready == 0) return Err{LoopbackReadError::TimedOut};
        if (ready < 0) return Err{LoopbackReadError::Failed};
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return Err{LoopbackReadError::Failed};
        }
        // The peer closed its side: what has arrived is returned even without a blank line, and
        // may be empty.
        if (n == 0) break;
        // The blank line may be split between two reads, so the search steps back three bytes. If
        // 100 bytes end in "\r\n\r" and the next read starts with "\n", searching from 97 finds
        // it.
        const std::size_t searched_from = head.size() >= 3 ? head.size() - 3 : 0;
        head.append(chunk, static_cast<std::size_t>(n));
        if (head.find("\r\n\r\n", searched_from) != std::string::npos) break;
        // Tested after the search, so a head that completes in the read that crosses the limit is
        // not treated as cut.
        if (head.size() >= limits.max_head) {
            cut = true;
            break;
        }
    }
    if (vantorelle::is_valid_utf8(head)) return head;
    // A cut head may end inside a character; only those last few bytes are dropped.
    if (cut) {
        // A UTF-8 character has at most four bytes, so an incomplete one leaves at most three. For
        // a tail of E2 82, dropping one byte still leaves a lone E2; dropping two gives valid
        // text.
        for (std::size_t drop = 1; drop <= 3 && drop < head.size(); ++drop) {
            std::string_view shorter(head.data(), head.size() - drop);
            if (vantorelle::is_valid_utf8(shorter)) return std::string(shorter);
        }
    }
    return Err{LoopbackReadError::NotUtf8};
}

std::optional<std::string> request_target(std::string_view head) {
    if (head.empty()) return std::nullopt;
    std::string_view line = head.substr(0, head.find('\n'));
    // The sizes differ only when a newline was found, so a "\r" is removed only as part of a line
    // ending.
    if (line.size() != head.size() && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    if (line.substr(0, space) != "GET") return std::nullopt;
    const std::string_view rest = line.substr(space + 1);
    // "GET /callback?code=a HTTP/1.1" gives "/callback?code=a". Without a version the rest of the
    // line is taken, and "GET " alone gives an empty string, not nullopt.
    return std::string(rest.substr(0, rest.find(' ')));
}

std::string compose_loopback_response(std::string_view status, std::string_view body) {
    return fmt::format(
        "HTTP/1.1 {}\r\ncontent-type: text/html; charset=utf-8\r\ncache-control: no-store\r\ncontent-length: "
        "{}\r\nconnection: close\r\n\r\n{}",
        status, body.size(), body);
}

void write_loopback_response(const Socket& connection, std::string_view status, std::string_view body,
                             std::chrono::milliseconds timeout) {
    const int fd = connection.get();
    const auto deadline = Clock::now() + timeout;
    const std::string response = compose_loopback_response(status, body);
    std::size_t sent = 0;
    while (sent < response.size()) {
        // MSG_NOSIGNAL makes a closed peer an error return; otherwise SIGPIPE would by default end
        // the process. A send may take only part of the response, hence the offset.
        const ssize_t n = ::send(fd, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait_for(fd, POLLOUT, deadline) == 1) continue;
        return;  // failed, wrote nothing, or the peer stopped reading: the caller drops it
    }
    // Closing only the sending side marks the end of the response while input can still be read,
    // so it has to come before draining.
    if (::shutdown(fd, SHUT_WR) != 0) return;
    // Draining gets at most one second and stays within the caller's timeout: if sending took 9.5
    // of 10 s, half a second is left.
    drain_input(fd, std::min(deadline, Clock::now() + std::chrono::seconds(1)));
}

std::string render_page(std::string_view title, std::string_view message) {
    std::string page(kPageTemplate);
    // The title goes in first, so a title containing "__MESSAGE__" would have that part filled by
    // the next call.
    replace_all(page, "__TITLE__", title);
    replace_all(page, "__MESSAGE__", message);
    return page;
}

}  // namespace vantorelle::net
