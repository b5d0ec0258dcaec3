/*
 * Tests the OAuth return listener over real loopback sockets, from the single task up to
 * OAuthReturnListener. Browser plays the client, and Listener runs oauth_return_task on a thread
 * and records what it emits. A typical test builds a Listener, sends a request through ask(),
 * checks the answer, then calls wait_done() before it looks at the events, because the event is
 * emitted after the browser has its page. The waits are bounded by kPatience, and the last test
 * calls the host and page rules directly, without sockets.
 */
#include "mcp/oauth_return.h"
#include "net/loopback_test_support.h"
#include "base/patience.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vantorelle {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test_support::kPatience;

// A browser stand-in on a real socket: connects, sends, reads the answer until the server closes.
class Browser {
public:
    // The kernel completes a loopback connect while the port is listening, before the task accepts
    // it, so connected() says that the port is open and not that anyone is serving this client.
    explicit Browser(std::uint16_t port) : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    Browser(const Browser&) = delete;
    Browser& operator=(const Browser&) = delete;
    ~Browser() { ::close(m_fd); }

    bool connected() const { return m_connected; }
    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it
            // SIGPIPE could end the test process. A short send goes on with the remaining bytes.
            const ssize_t n = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    // Everything until the server closes; nullopt on a reset or after `limit`.
    std::optional<std::string> read_all(std::chrono::milliseconds limit = kPatience) {
        std::string out;
        const auto deadline = Clock::now() + limit;
        char buf[4096];
        for (;;) {
            pollfd p{m_fd, POLLIN, 0};
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            // The limit covers the whole answer: each round polls for just the time left until the
            // fixed deadline, so a server that trickles bytes cannot stretch it.
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            const ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
            if (n < 0) return std::nullopt;
            if (n == 0) return out;
            out.append(buf, static_cast<std::size_t>(n));
        }
    }

private:
    int m_fd;
    bool m_connected = false;
};

struct Emitted {
    std::string event;
    std::string payload;  // the dumped JSON
};

// Runs the task on a thread with an emit callback that records what the page would get.
class Listener {
public:
    // The listener's own limits outlast every wait of the test unless a test sets them.
    explicit Listener(std::chrono::milliseconds deadline = 2 * kPatience, std::chrono::milliseconds per_connection = kPatience,
                      bool emit_fails = false) {
        auto bound = net::bind_loopback();
        // Thrown because the ASSERT macros cannot be used in a constructor.
        if (!bound) throw std::runtime_error(bound.error());
        port = bound->port;
        url = bound->redirect_uri;
        OAuthReturnOptions options;
        options.deadline = deadline;
        options.read_limits.per_connection = per_connection;
        options.emit = [this, emit_fails](std::string_view event, const ordered_json& payload) -> Result<void, std::string> {
            std::lock_guard lock(m_mutex);
            // Recorded before the failure is returned, so a failed delivery still counts as one
            // event.
            m_events.push_back({std::string(event), payload.dump()});
            if (emit_fails) return Err{std::string("no web view")};
            return {};
        };
        m_thread = std::thread([this, listener = std::move(bound).value(), options]() mutable {
            oauth_return_task(std::move(listener), std::move(options));
            std::lock_guard lock(m_mutex);
            m_done = true;
            m_changed.notify_all();
        });
    }
    // Joins without a way to stop the task: a test that leaves early, say on a failed assertion,
    // waits here until the listener's deadline.
    ~Listener() {
        if (m_thread.joinable()) m_thread.join();
    }
    // The done flag is set after the task has returned, so once this gives true the recorded
    // events are final.
    bool wait_done(std::chrono::milliseconds limit) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, limit, [&] { return m_done; });
    }
    bool done() {
        std::lock_guard lock(m_mutex);
        return m_done;
    }
    std::vector<Emitted> events() {
        std::lock_guard lock(m_mutex);
        return m_events;
    }

    std::uint16_t port = 0;
    std::string url;

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Emitted> m_events;
    bool m_done = false;
    std::thread m_thread;
};

// Writes exactly one Host line; heads with none or two are spelled out in the tests.
std::string request(std::string_view method, std::string_view target, std::string_view host) {
    return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: " + std::string(host) +
           "\r\nUser-Agent: test\r\n\r\n";
}

std::string host_of(const Listener& l) { return "127.0.0.1:" + std::to_string(l.port); }

// Uses a new connection for each request, since the server closes after its answer and read_all
// takes that close as the end. An empty result means that connecting, sending or reading failed.
std::optional<std::string> ask(const Listener& l, const std::string& bytes) {
    Browser browser(l.port);
    if (!browser.connected() || !browser.send(bytes)) return std::nullopt;
    return browser.read_all();
}

std::string status_line(const std::string& response) { return response.substr(0, response.find("\r\n")); }
std::string body_of(const std::string& response) {
    const auto at = response.find("\r\n\r\n");
    return at == std::string::npos ? "" : response.substr(at + 4);
}

// Sends the refused requests to one listener in turn, then a good one: a refusal that ended the
// task would show in done() or as a failed connect in the next case.
TEST(OAuthReturn, RefusalsKeepListeningUntilTheCallback) {
    Listener l;
    EXPECT_EQ(l.url, "http://127.0.0.1:" + std::to_string(l.port) + "/callback");
    const std::string host = host_of(l);
    struct Case {
        std::string name;
        std::string bytes;
        std::string status;
    };
    const Case cases[] = {
        {"site icon", request("GET", "/favicon.ico", host), "HTTP/1.1 404 Not Found"},
        {"POST to the callback", request("POST", "/callback?code=x", host), "HTTP/1.1 404 Not Found"},
        {"trailing slash", request("GET", "/callback/?code=x", host), "HTTP/1.1 404 Not Found"},
        {"other case", request("GET", "/Callback?code=x", host), "HTTP/1.1 404 Not Found"},
        {"longer path", request("GET", "/callback/x", host), "HTTP/1.1 404 Not Found"},
        {"user info form", request("GET", "@evil.example/callback", host), "HTTP/1.1 404 Not Found"},
        {"lower-case method", request("get", "/callback", host), "HTTP/1.1 404 Not Found"},
        {"wrong host", request("GET", "/callback?code=x", "evil.example:" + std::to_string(l.port)), "HTTP/1.1 400 Bad Request"},
        {"wrong port", request("GET", "/callback?code=x", "127.0.0.1:1"), "HTTP/1.1 400 Bad Request"},
        {"no host", "GET /callback?code=x HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"two hosts", "GET /callback?code=x HTTP/1.1\r\nHost: " + host + "\r\nHost: " + host + "\r\n\r\n",
         "HTTP/1.1 400 Bad Request"},
    };
    for (const auto& c : cases) {
        auto response = ask(l, c.bytes);
        ASSERT_TRUE(response) << c.name;
        EXPECT_EQ(status_line(*response), c.status) << c.name;
        EXPECT_EQ(body_of(*response), "") << c.name;
        EXPECT_FALSE(l.done()) << c.name;
    }
    // A client that connects and hangs up without a request changes nothing either.
    { Browser gone(l.port); }
    EXPECT_TRUE(l.events().empty());

    // The mixed-case name and the spaces around the value must be accepted, which exercises
    // iequals and trim through a real request.
    auto answered = ask(l, "GET /callback?code=abc HTTP/1.1\r\nhOsT:  " + host + " \r\n\r\n");
    ASSERT_TRUE(answered);
    EXPECT_EQ(status_line(*answered), "HTTP/1.1 200 OK");
    ASSERT_TRUE(l.wait_done(kPatience));
    ASSERT_EQ(l.events().size(), 1u);
    EXPECT_EQ(l.events()[0].payload, "\"code=abc\"");
}

TEST(OAuthReturn, ReturnsShowTheirPageAndEmitTheRawQuery) {
    struct Case {
        std::string name;
        std::string target;
        std::string title;
        std::string message;
        std::string payload;
    };
    // Payloads keep percent escapes and plus signs as they were sent, while the page is chosen on
    // the decoded pairs. The expected payloads carry quotes because dump() writes a JSON string.
    const Case cases[] = {
        {"authorized", "/callback?code=a%2Bb%20c&state=x+y&state=z", "Authorized",
         "Return to Vantorelle: it finishes connecting. You can close this tab.", "\"code=a%2Bb%20c&state=x+y&state=z\""},
        {"error", "/callback?status=error&error_description=access%20denied%21", "Connection did not complete",
         "Return to Vantorelle and try again.", "\"status=error&error_description=access%20denied%21\""},
        {"encoded error", "/callback?state=s&%73tatus=%65rror", "Connection did not complete",
         "Return to Vantorelle and try again.", "\"state=s&%73tatus=%65rror\""},
        {"other status", "/callback?status=ok&error=x", "Authorized",
         "Return to Vantorelle: it finishes connecting. You can close this tab.", "\"status=ok&error=x\""},
        {"no query", "/callback", "Authorized", "Return to Vantorelle: it finishes connecting. You can close this tab.",
         "\"\""},
    };
    for (const auto& c : cases) {
        Listener l;
        auto response = ask(l, request("GET", c.target, host_of(l)));
        ASSERT_TRUE(response) << c.name;
        EXPECT_EQ(status_line(*response), "HTTP/1.1 200 OK") << c.name;
        // The body is compared with what render_page gives, so new markup there does not break
        // this line; the check below makes sure that the title really appears.
        EXPECT_EQ(body_of(*response), net::render_page(c.title, c.message)) << c.name;
        EXPECT_NE(body_of(*response).find("<title>" + c.title + "</title>"), std::string::npos) << c.name;
        ASSERT_TRUE(l.wait_done(kPatience)) << c.name;
        auto events = l.events();
        ASSERT_EQ(events.size(), 1u) << c.name;
        EXPECT_EQ(events[0].event, "vantorelle://oauth-return");
        EXPECT_EQ(events[0].payload, c.payload) << c.name;
        // Answered: the port is closed.
        Browser late(l.port);
        EXPECT_FALSE(late.connected()) << c.name;
    }
}

TEST(OAuthReturn, DeadlineEndsWithoutAnEvent) {
    // Taken before the listener works out its deadline, so at least 300 ms must have passed by the
    // end, however slowly the thread starts. This relies on left_until rounding up.
    const auto started = Clock::now();
    Listener l(300ms);
    ASSERT_TRUE(l.wait_done(kPatience));
    EXPECT_GE(Clock::now() - started, 300ms);
    EXPECT_TRUE(l.events().empty());
    Browser late(l.port);
    EXPECT_FALSE(late.connected());
}

TEST(OAuthReturn, ASilentClientCannotHoldTheListener) {
    // The read limit is 300 ms and the deadline far longer, so the silent client is dropped by its
    // own limit and the loop goes on to the next one.
    Listener l(2 * kPatience, 300ms);
    Browser silent(l.port);
    // This client connects first, so it stands ahead of the second one in the queue and the task
    // has to deal with it before the good request.
    ASSERT_TRUE(silent.connected());
    ASSERT_TRUE(silent.send("GET /callback?code=slow HTTP/1.1\r\n"));  // never finishes its head
    // Held by the silent client, the answer would wait for the listener's deadline, past the read's guard.
    auto response = ask(l, request("GET", "/callback?code=fast", host_of(l)));
    ASSERT_TRUE(response);
    EXPECT_EQ(status_line(*response), "HTTP/1.1 200 OK");
    ASSERT_TRUE(l.wait_done(kPatience));
    ASSERT_EQ(l.events().size(), 1u);
    EXPECT_EQ(l.events()[0].payload, "\"code=fast\"");
}

TEST(OAuthReturn, AFailedEmitStillEndsTheTask) {
    Listener l(2 * kPatience, kPatience, /*emit_fails=*/true);
    auto response = ask(l, request("GET", "/callback?code=1", host_of(l)));
    ASSERT_TRUE(response);
    EXPECT_EQ(status_line(*response), "HTTP/1.1 200 OK");
    ASSERT_TRUE(l.wait_done(kPatience));
    // One attempt and no retry: the page was sent and the port given up before emit ran, so the
    // failure is just logged.
    EXPECT_EQ(l.events().size(), 1u);
}

TEST(OAuthReturn, ListenersAreIndependent) {
    Listener first;
    Listener second;
    EXPECT_NE(first.port, second.port);
    ASSERT_TRUE(ask(second, request("GET", "/callback?n=2", host_of(second))));
    ASSERT_TRUE(second.wait_done(kPatience));
    EXPECT_FALSE(first.done());
    ASSERT_TRUE(ask(first, request("GET", "/callback?n=1", host_of(first))));
    ASSERT_TRUE(first.wait_done(kPatience));
    EXPECT_EQ(first.events()[0].payload, "\"n=1\"");
    EXPECT_EQ(second.events()[0].payload, "\"n=2\"");
}

TEST(OAuthReturnListener, EveryCallsListenerRunsAndEmitsBesideTheOthers) {
    // These are declared before the listener so that they outlive it: its destructor joins threads
    // whose emit callback uses them by reference.
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> emitted;
    OAuthReturnOptions options;
    options.emit = [&](std::string_view, const ordered_json& payload) -> Result<void, std::string> {
        std::lock_guard guard(lock);
        emitted.push_back(payload.dump());
        changed.notify_all();
        return {};
    };
    // Waits for at least n events, since emit runs on a task's thread and may come after the
    // browser has its answer.
    auto emitted_count = [&](std::size_t n) {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, kPatience, [&] { return emitted.size() >= n; });
    };
    auto port_of = [](const std::string& url) {
        return static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1, url.find('/', 7) - url.rfind(':') - 1)));
    };
    auto answer = [&](std::uint16_t port, const std::string& query) {
        Browser browser(port);
        if (!browser.connected()) return std::optional<std::string>();
        browser.send("GET /callback?" + query + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
        return browser.read_all();
    };
    OAuthReturnListener listener(options);
    auto first = listener.listen();
    ASSERT_TRUE(first.ok()) << first.error();
    auto second = listener.listen();
    ASSERT_TRUE(second.ok()) << second.error();
    EXPECT_NE(*first, *second);

    auto on_second = answer(port_of(*second), "n=2");
    ASSERT_TRUE(on_second);
    EXPECT_EQ(status_line(*on_second), "HTTP/1.1 200 OK");
    // Waiting for this event before the other listener is asked fixes the order that the
    // comparison below expects.
    ASSERT_TRUE(emitted_count(1));
    // The first listener still runs beside the second, and answers too.
    auto on_first = answer(port_of(*first), "n=1");
    ASSERT_TRUE(on_first) << "the first listener was stopped";
    EXPECT_EQ(status_line(*on_first), "HTTP/1.1 200 OK");
    ASSERT_TRUE(emitted_count(2));
    {
        std::lock_guard guard(lock);
        EXPECT_EQ(emitted, (std::vector<std::string>{"\"n=2\"", "\"n=1\""}));
    }
    // A third call after both ended starts afresh; the listener's end closes what still runs.
    auto third = listener.listen();
    // This listener gets no request and has the default deadline of 600 seconds, so the test ends
    // soon only because the destructor sets its stop flag.
    ASSERT_TRUE(third.ok()) << third.error();
}

// The exit code of the process: 0 when the task ended without an event long before its deadline.
int serve_while_accepting_fails() {
    ::dup2(2, 1);  // the log's records, for the death test's matcher
    auto bound = net::bind_loopback();
    if (!bound) return 2;
    // Connected before the descriptors run out, as it needs one itself; the pending connection
    // then gives accept something to fail on.
    Browser browser(bound->port);
    if (!browser.connected()) return 2;
    net::test::run_out_of_descriptors();
    bool emitted = false;
    OAuthReturnOptions options;
    options.deadline = 4 * kPatience;
    // The retry values are short, so that giving up falls well below the half of the deadline
    // tested at the end.
    options.accept_retry = {1ms, 8ms, 200ms};
    options.emit = [&](std::string_view, const ordered_json&) -> Result<void, std::string> {
        emitted = true;
        return {};
    };
    const auto started = Clock::now();
    oauth_return_task(std::move(bound).value(), options);
    // _Exit need not flush stdio buffers, so the log text is written out here for the matcher to
    // find.
    std::fflush(nullptr);
    if (emitted) return 3;
    // Half the deadline is the bound. The codes tell failures apart: 2 is a failed setup, 3 an
    // event that should not have come, 4 a task that ended too late.
    return Clock::now() - started < 2 * kPatience ? 0 : 4;
}

TEST(OAuthReturnDeathTest, AcceptingThatKeepsFailingClosesTheListenerLongBeforeItsDeadline) {
    // The threadsafe style runs the test binary anew for the child, which then starts without the
    // threads of earlier tests; the used-up descriptors stay in that process too.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(serve_while_accepting_fails()), ::testing::ExitedWithCode(0),
                "cannot accept connections: Too many open files");
}

TEST(OAuthReturn, HostHeaderAndPageRules) {
    struct HostCase {
        std::string head;
        bool matches;
    };
    // Near misses matter here: 40000 begins with the expected 4000 and X-Host ends in the right
    // name, so neither a prefix nor a suffix match would do.
    const HostCase hosts[] = {
        {"GET / HTTP/1.1\r\nHost: 127.0.0.1:4000\r\n\r\n", true},
        {"GET / HTTP/1.1\r\nHOST:127.0.0.1:4000\r\n\r\n", true},
        {"GET / HTTP/1.1\r\nHost: localhost:4000\r\n\r\n", false},
        {"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", false},
        {"GET / HTTP/1.1\r\nHost: 127.0.0.1:40000\r\n\r\n", false},
        {"GET / HTTP/1.1\r\nX-Host: 127.0.0.1:4000\r\n\r\n", false},
        {"GET / HTTP/1.1\r\n\r\nHost: 127.0.0.1:4000\r\n\r\n", false},  // after the head: a body
        {"Host: 127.0.0.1:4000\r\n\r\n", false},                        // the request line is no header
    };
    for (const auto& c : hosts) EXPECT_EQ(oauth_return_host_matches(c.head, 4000), c.matches) << c.head;

    EXPECT_EQ(oauth_return_page("status=error").title, "Connection did not complete");
    // The plus decodes to a space, which makes the name "status " and so no match.
    EXPECT_EQ(oauth_return_page("status+=error").title, "Authorized");
    EXPECT_EQ(oauth_return_page("").title, "Authorized");
}

}  // namespace
}  // namespace vantorelle
