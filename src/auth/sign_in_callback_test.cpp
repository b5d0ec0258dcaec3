/*
 * Tests the loopback listener, its request reading and page writing, and the wait for a sign-in
 * callback, over real sockets. Client plays the browser and serve_one plays a single turn of the
 * server, so the two often run on different threads. A client reads until end of stream, so the
 * server side has to close its socket before the client's result is collected. Time checks use
 * kPatience as the generous upper bound, and limits that must not be the cause of an ending are
 * set beyond it.
 */
#include "auth/sign_in_callback.h"
#include "net/loopback_test_support.h"
#include "base/patience.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace vantorelle::auth {

using namespace net;
namespace {

using namespace std::chrono_literals;
using test_support::kPatience;

// A browser stand-in: connects, sends, and reads the answer until the server closes.
class Client {
public:
    // The connection is made in the constructor and its outcome kept, so a refused connection can
    // be a test's expected result.
    explicit Client(std::uint16_t port) : m_sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        // The kernel completes a connection to a listening socket before anyone accepts it, so a
        // test can create a Client and accept on the same thread.
        m_connected = ::connect(m_sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    bool connected() const { return m_connected; }
    bool send(std::string_view bytes) {
        // One call may take just part of the bytes, so the rest is sent in further rounds.
        while (!bytes.empty()) {
            // MSG_NOSIGNAL turns writing to a closed connection into an error return; otherwise
            // SIGPIPE would end the test process.
            const ssize_t n = ::send(m_sock.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    // Closes the sending half alone, so the server sees the end of the request while the answer
    // can still be read.
    void close_sending() { ::shutdown(m_sock.get(), SHUT_WR); }
    // Everything until end of stream; nullopt on a reset or after `limit`.
    std::optional<std::string> read_all(std::chrono::milliseconds limit = kPatience) {
        std::string out;
        // One deadline covers the whole answer, so a slow server cannot extend it piece by piece.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        char buf[4096];
        for (;;) {
            pollfd p{m_sock.get(), POLLIN, 0};
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            // The check for zero or less comes first because poll takes a negative timeout as
            // forever.
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            const ssize_t n = ::recv(m_sock.get(), buf, sizeof buf, 0);
            if (n < 0) return std::nullopt;
            if (n == 0) return out;
            out.append(buf, static_cast<std::size_t>(n));
        }
    }

private:
    Socket m_sock;
    bool m_connected = false;
};

LoopbackListener bind_or_die() {
    auto listener = bind_loopback();
    if (!listener) ADD_FAILURE() << listener.error();
    return std::move(listener).value();
}

Socket accept_or_die(const LoopbackListener& listener) {
    auto conn = accept_loopback(listener, kPatience);
    // Uses EXPECT because ASSERT cannot be used in a function that returns a value; a failure
    // gives the caller an empty Socket.
    EXPECT_TRUE(conn.ok() && conn->has_value()) << (conn.ok() ? "no connection" : conn.error());
    if (!conn.ok() || !conn->has_value()) return Socket();
    return std::move(**conn);
}

// One turn of the callback server: read, route, answer. Returns the parameters on a callback.
std::optional<CallbackParams> serve_one(const Socket& conn, const LoopbackReadLimits& limits = {}) {
    // Follows the same steps as one round of wait_for_callback, but returns after a single
    // connection, so a test can see that a request was turned down.
    auto head = read_loopback_request(conn, limits);
    if (!head) return std::nullopt;
    const auto target = request_target(*head);
    const auto params = target ? callback_params(*target) : std::nullopt;
    if (!params) {
        write_loopback_response(conn, "404 Not Found", "");
        return std::nullopt;
    }
    const LoopbackPage page = callback_page(*params);
    write_loopback_response(conn, page.status, page.body);
    return params;
}

std::string header_value(const std::string& response, const std::string& name) {
    // The leading line break keeps the match at the start of a header line. The 4 added below
    // covers that break and the ": ". The search is case-sensitive, so names are given in lower
    // case.
    const auto at = response.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "";
    const auto start = at + name.size() + 4;
    return response.substr(start, response.find("\r\n", start) - start);
}

std::string body_of(const std::string& response) {
    // The first blank line ends the headers, so later blank lines stay in the body.
    const auto at = response.find("\r\n\r\n");
    return at == std::string::npos ? "" : response.substr(at + 4);
}

TEST(LoopbackTest, BindsLoopbackWithASystemPort) {
    LoopbackListener listener = bind_or_die();
    ASSERT_NE(listener.port, 0);
    EXPECT_EQ(listener.redirect_uri, "http://127.0.0.1:" + std::to_string(listener.port) + "/callback");
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    // Asks the kernel for the bound address instead of relying on the listener's own fields; any
    // address but loopback would be reachable from other machines.
    ASSERT_EQ(::getsockname(listener.socket.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
    EXPECT_EQ(ntohl(addr.sin_addr.s_addr), INADDR_LOOPBACK);

    // The first listener is still open here, so the system has to pick another port.
    LoopbackListener other = bind_or_die();
    EXPECT_NE(other.port, listener.port);
}

TEST(LoopbackTest, DroppedListenerRefusesConnections) {
    std::uint16_t port;
    {
        LoopbackListener listener = bind_or_die();
        port = listener.port;
    }
    EXPECT_FALSE(Client(port).connected());
}

TEST(LoopbackTest, AcceptGivesUpAfterItsTimeout) {
    LoopbackListener listener = bind_or_die();
    const auto start = std::chrono::steady_clock::now();
    auto conn = accept_loopback(listener, 100ms);
    ASSERT_TRUE(conn.ok()) << conn.error();
    // A timeout is a successful result without a connection, distinct from an accept error.
    EXPECT_FALSE(conn->has_value());
    // Only the lower bound is checked, since a busy machine may wake the test late.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
}

TEST(LoopbackTest, AnswersRequestsOverRealSockets) {
    // A case without params expects a 404 and an empty body. Params that are present but empty, as
    // for "no query", mean the path matched and the 400 page is due.
    struct Case {
        const char* name;
        std::string request;
        bool close_sending;
        std::string status_line;
        std::optional<CallbackParams> params;
    };
    const Case cases[] = {
        {"code and state", "GET /callback?code=abc&state=xyz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", false,
         "HTTP/1.1 200 OK", CallbackParams{"abc", "xyz", {}, {}}},
        {"denied", "GET /callback?error=access_denied&error_description=User+denied HTTP/1.1\r\n\r\n", false,
         "HTTP/1.1 400 Bad Request", CallbackParams{{}, {}, "access_denied", "User denied"}},
        {"code with error", "GET /callback?code=c&error=access_denied HTTP/1.1\r\n\r\n", false,
         "HTTP/1.1 400 Bad Request", CallbackParams{"c", {}, "access_denied", {}}},
        {"last value wins", "GET /callback?code=a&code=b&other=1 HTTP/1.1\r\n\r\n", false, "HTTP/1.1 200 OK",
         CallbackParams{"b", {}, {}, {}}},
        {"empty code is present", "GET /callback?code= HTTP/1.1\r\n\r\n", false, "HTTP/1.1 200 OK",
         CallbackParams{"", {}, {}, {}}},
        {"no query", "GET /callback HTTP/1.1\r\n\r\n", false, "HTTP/1.1 400 Bad Request", CallbackParams{}},
        {"bare LF, peer closes", "GET /callback?code=abc HTTP/1.1\nHost: x\n", true, "HTTP/1.1 200 OK",
         CallbackParams{"abc", {}, {}, {}}},
        {"favicon", "GET /favicon.ico HTTP/1.1\r\n\r\n", false, "HTTP/1.1 404 Not Found", std::nullopt},
        {"trailing slash", "GET /callback/?code=abc HTTP/1.1\r\n\r\n", false, "HTTP/1.1 404 Not Found", std::nullopt},
        {"other case", "GET /Callback?code=abc HTTP/1.1\r\n\r\n", false, "HTTP/1.1 404 Not Found", std::nullopt},
        {"post", "POST /callback?code=abc HTTP/1.1\r\n\r\n", false, "HTTP/1.1 404 Not Found", std::nullopt},
        {"lower-case method", "get /callback?code=abc HTTP/1.1\r\n\r\n", false, "HTTP/1.1 404 Not Found",
         std::nullopt},
        {"user info trick", "GET @evil.example/callback?code=abc HTTP/1.1\r\n\r\n", false, "HTTP/1.1 404 Not Found",
         std::nullopt},
    };
    LoopbackListener listener = bind_or_die();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The client runs on its own thread because both sides block: it waits for the answer
        // while this thread accepts and reads.
        auto answer = std::async(std::launch::async, [&] {
            Client client(listener.port);
            // Returns nullopt on failure so that the assertion is made on the main thread.
            if (!client.connected() || !client.send(c.request)) return std::optional<std::string>();
            if (c.close_sending) client.close_sending();
            return client.read_all();
        });
        Socket conn = accept_or_die(listener);
        EXPECT_EQ(serve_one(conn), c.params);
        // Closes the server's end. Without it the client would wait for the end of stream until
        // its limit and return nullopt.
        conn.reset();
        const auto response = answer.get();
        ASSERT_TRUE(response.has_value());
        EXPECT_EQ(response->substr(0, response->find("\r\n")), c.status_line);
        const std::string body = body_of(*response);
        // Comparing with the received size catches a wrong count as well as a body cut short.
        EXPECT_EQ(header_value(*response, "content-length"), std::to_string(body.size()));
        EXPECT_EQ(header_value(*response, "connection"), "close");
        if (!c.params) {
            EXPECT_EQ(body, "");
        }
        if (c.status_line.ends_with("200 OK")) {
            EXPECT_NE(body.find("<title>Signed in successfully</title>"), std::string::npos);
            EXPECT_NE(body.find("<h1>Signed in successfully</h1>"), std::string::npos);
        }
    }
}

TEST(LoopbackTest, OversizedHeadIsCutAndStillAnswered) {
    LoopbackListener listener = bind_or_die();
    // Only the first 30000 bytes are sent below, which is already well above the 16384 byte cap.
    const std::string request = "GET /callback?code=big HTTP/1.1\r\nX-Filler: " + std::string(100000, 'a');
    auto answer = std::async(std::launch::async, [&] {
        Client client(listener.port);
        client.send(request.substr(0, 30000));  // more than the cap, no blank line, connection left open
        // Delays the reading so that a connection reset would have happened by then and cost the
        // client its answer.
        std::this_thread::sleep_for(300ms);      // the server has answered and closed by now
        return client.read_all();
    });
    Socket conn = accept_or_die(listener);
    auto head = read_loopback_request(conn);
    ASSERT_TRUE(head.ok());
    // The head may pass the cap by less than one chunk, which fits a reader that checks the size
    // after adding a chunk.
    EXPECT_GE(head->size(), 16384u);
    EXPECT_LT(head->size(), 16384u + kLoopbackChunk);
    // The request line sits at the front, so cutting the head does not harm it.
    ASSERT_EQ(request_target(*head), "/callback?code=big");
    write_loopback_response(conn, "200 OK", "done");
    conn.reset();
    const auto response = answer.get();
    ASSERT_TRUE(response.has_value()) << "the unread rest of the request reset the connection";
    EXPECT_TRUE(response->starts_with("HTTP/1.1 200 OK\r\n"));
    EXPECT_TRUE(response->ends_with("\r\n\r\ndone"));
}

TEST(LoopbackTest, ReadFailsOnBytesThatAreNotUtf8ButNotOnACutCharacter) {
    LoopbackListener listener = bind_or_die();
    struct Case {
        std::string sent;
        bool ok;
    };
    // The cap lands inside the three-byte character at its end.
    std::string cut = "GET / HTTP/1.1\r\nX: " + std::string(16384 - 20, 'a') + "\xe2\x82\xac";
    // The text before the filler has 19 bytes and the filler 16364, together 16383, so just the
    // first byte of the character fits below 16384. Such a cut must not count as bad text, whereas
    // the \xff of the first case must.
    const Case cases[] = {
        {"GET /\xff HTTP/1.1\r\n\r\n", false},
        {cut, true},
    };
    for (const Case& c : cases) {
        auto sender = std::async(std::launch::async, [&] {
            Client client(listener.port);
            client.send(c.sent);
            client.close_sending();
            return client.read_all();
        });
        Socket conn = accept_or_die(listener);
        auto head = read_loopback_request(conn);
        EXPECT_EQ(head.ok(), c.ok);
        if (!head.ok()) {
            EXPECT_EQ(head.error(), LoopbackReadError::NotUtf8);
        }
        // Closing comes before the wait for the sender, which reads until the connection ends;
        // what it read does not matter here.
        conn.reset();
        (void)sender.get();
    }
}

TEST(LoopbackTest, SilentAndTricklingClientsHitTheDeadlineAndTheNextOneIsServed) {
    LoopbackListener listener = bind_or_die();
    // The two limits are far enough apart to tell which one ended a read: about 300 ms for a
    // silent client, 800 ms for one that keeps sending.
    const LoopbackReadLimits limits{.per_read = 300ms, .per_connection = 800ms, .max_head = 16384};

    Client silent(listener.port);
    ASSERT_TRUE(silent.connected());
    {
        Socket conn = accept_or_die(listener);
        const auto start = std::chrono::steady_clock::now();
        auto head = read_loopback_request(conn, limits);
        ASSERT_FALSE(head.ok());
        EXPECT_EQ(head.error(), LoopbackReadError::TimedOut);
        // Nothing was sent, so the per-read limit is the one expected to fire.
        EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    }

    // Each byte arrives well within the per-read limit; only the connection's deadline ends it.
    // The trickle goes on for longer than the test waits, so a read that ends in time was ended by
    // that deadline.
    std::atomic<bool> stop{false};
    // Sends a byte about every 50 ms, well under the 300 ms limit. Its sends may fail once the
    // server has closed, which is harmless because the results are ignored.
    std::thread trickler([&] {
        Client client(listener.port);
        for (auto end = std::chrono::steady_clock::now() + 2 * kPatience; !stop && std::chrono::steady_clock::now() < end;) {
            client.send("G");
            std::this_thread::sleep_for(50ms);
        }
    });
    {
        Socket conn = accept_or_die(listener);
        const auto start = std::chrono::steady_clock::now();
        auto head = read_loopback_request(conn, limits);
        const auto took = std::chrono::steady_clock::now() - start;
        ASSERT_FALSE(head.ok());
        EXPECT_EQ(head.error(), LoopbackReadError::TimedOut);
        // Reaching 800 ms shows that the arriving bytes kept the per-read limit from firing.
        EXPECT_GE(took, 800ms);
        EXPECT_LT(took, kPatience);
    }
    // The flag is set before the join, or the join would last until the trickle's own end.
    stop = true;
    trickler.join();

    // The same listener must still serve an ordinary request after two clients that never finished
    // theirs.
    auto answer = std::async(std::launch::async, [&] {
        Client client(listener.port);
        client.send("GET /callback?code=next HTTP/1.1\r\n\r\n");
        return client.read_all();
    });
    Socket conn = accept_or_die(listener);
    EXPECT_EQ(serve_one(conn, limits), (CallbackParams{"next", {}, {}, {}}));
    conn.reset();
    EXPECT_TRUE(answer.get().value_or("").starts_with("HTTP/1.1 200 OK"));
}

TEST(LoopbackTest, RequestTargetReadsOnlyTheGetRequestLine) {
    struct Case {
        const char* head;
        std::optional<std::string> target;
    };
    // The target is what stands between "GET " and the next space or the line's end. "GET
    // HTTP/1.1" therefore gives an empty target, not nullopt, and callback_params turns the empty
    // one down. A method in another case, or a blank first line, gives nullopt.
    const Case cases[] = {
        {"GET /callback?code=1 HTTP/1.1\r\nHost: x\r\n\r\n", "/callback?code=1"},
        {"GET /a HTTP/1.1\nHost: x", "/a"},
        {"GET /no-version", "/no-version"},
        {"GET  HTTP/1.1\r\n", ""},
        {"GET /a\r", "/a\r"},  // no line end at all: the whole text is the line
        {"POST /a HTTP/1.1\r\n", std::nullopt},
        {"get /a HTTP/1.1\r\n", std::nullopt},
        {"GET\r\n", std::nullopt},
        {"\r\nGET /a HTTP/1.1\r\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(request_target(c.head), c.target) << testing::PrintToString(c.head);
}

TEST(LoopbackTest, ResponseCountsBodyBytes) {
    // The body is one character in two bytes, so a count of characters would say 1 and the browser
    // would cut it.
    EXPECT_EQ(compose_loopback_response("200 OK", "\xc3\xa9"),
              "HTTP/1.1 200 OK\r\ncontent-type: text/html; charset=utf-8\r\ncache-control: no-store\r\n"
              "content-length: 2\r\nconnection: close\r\n\r\n\xc3\xa9");
}

TEST(LoopbackTest, PageIsFilledInAndLoadsNothing) {
    const std::string page = render_page("T1", "M1");
    // A placeholder left in the page would mean that a part was not filled in.
    EXPECT_EQ(page.find("__TITLE__"), std::string::npos);
    EXPECT_EQ(page.find("__MESSAGE__"), std::string::npos);
    EXPECT_NE(page.find("\n<title>T1</title>\n"), std::string::npos);
    EXPECT_NE(page.find("\n<h1>T1</h1>\n<p>M1</p>\n"), std::string::npos);
    // The policy in the page blocks loading of any kind and allows just the inline style; the
    // checks further down look for scripts, sources and plain links in the text itself.
    EXPECT_NE(page.find("\n<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
                        "style-src 'unsafe-inline'\">\n"),
              std::string::npos);
    EXPECT_TRUE(page.starts_with("<!doctype html>\n"));
    EXPECT_TRUE(page.ends_with("</html>"));
    EXPECT_EQ(page.find("<script"), std::string::npos);
    EXPECT_EQ(page.find("src=\""), std::string::npos);
    EXPECT_EQ(page.find("http://"), std::string::npos);
}

// A browser connection that sends nothing holds the read for up to 15 s; neither a sign-out nor
// the attempt's deadline may wait for it.
TEST(SignInCallback, ASilentConnectionEndsTheWaitAtOnceOnSignOutAndOnTheDeadline) {
    struct Case {
        const char* name;
        bool sign_out;
        CallbackWaitError::Kind expected;
    };
    for (const Case c : {Case{"sign-out", true, CallbackWaitError::Kind::Cancelled},
                         Case{"deadline", false, CallbackWaitError::Kind::TimedOut}}) {
        SCOPED_TRACE(c.name);
        LoopbackListener listener = bind_or_die();
        Client silent(listener.port);
        ASSERT_TRUE(silent.connected());
        // Without a line end the server cannot take the head as complete and keeps reading.
        ASSERT_TRUE(silent.send("GET /callback?code=never"));  // the head never ends
        CancellationToken cancel;
        const auto started = std::chrono::steady_clock::now();
        // The silent connection could hold a read for longer than the test waits: a wait that
        // ends in time did not wait for it.
        const LoopbackReadLimits patient{.per_read = 2 * kPatience, .per_connection = 2 * kPatience};
        // In the sign-out case the deadline lies beyond kPatience, so ending in time can only come
        // from the cancellation; in the other case it passes after 400 ms.
        const auto deadline = started + (c.sign_out ? 2 * kPatience : 400ms);
        // Started in both cases so that the join is the same; for the deadline case it returns at
        // once. The 400 ms give the wait time to be inside the read.
        std::thread sign_out([&] {
            if (!c.sign_out) return;
            std::this_thread::sleep_for(400ms);
            cancel.cancel();
        });
        auto waited = wait_for_callback(listener, deadline, cancel, patient);
        const auto took = std::chrono::steady_clock::now() - started;
        // Joined before the assertions, because leaving the scope with a joinable thread would
        // terminate the process.
        sign_out.join();
        ASSERT_FALSE(waited.ok());
        EXPECT_EQ(waited.error().kind, c.expected);
        EXPECT_LT(took, kPatience);
    }
}

TEST(AcceptBackoff, PausesDoubleFromTenMillisecondsToOneSecondAndGiveUpAfterTenSeconds) {
    AcceptBackoff backoff;
    // Time is simulated: the test moves this value forward by the pause it was given and never
    // sleeps.
    auto at = std::chrono::steady_clock::now();
    std::vector<long> pauses;
    for (auto pause = backoff.failed(at); pause; pause = backoff.failed(at)) {
        pauses.push_back(static_cast<long>(pause->count()));
        at += *pause;
    }
    // After 640 the doubling would give 1280, which is held at 1000.
    const std::vector<long> head{10, 20, 40, 80, 160, 320, 640, 1000, 1000};
    // Must stop the test when there are too few pauses, since the slice below would run past the
    // end.
    ASSERT_GT(pauses.size(), head.size());
    EXPECT_EQ(std::vector<long>(pauses.begin(), pauses.begin() + static_cast<long>(head.size())), head);
    long waited = 0;
    for (long p : pauses) waited += p;
    // The first seven pauses add up to 1270 and the others are 1000 each, so the total can be 9270
    // or 10270, and both lie inside the bounds.
    EXPECT_GE(waited, 10000 - 1000);  // failing for ten seconds, give or take the last pause
    EXPECT_LE(waited, 10000 + 1000);
}

// The exit code of the process: 0 when the wait ended with AcceptFailed long before its deadline.
int wait_while_accepting_fails() {
    LoopbackListener listener = bind_or_die();
    // Connects before the descriptors run out, because the client needs one itself. Its pending
    // connection gives the listener something to accept, and that accept then fails.
    Client browser(listener.port);
    if (!browser.connected()) return 2;
    net::test::run_out_of_descriptors();
    CancellationToken cancel;
    // Short values make the retries give up quickly, while the deadline is four times kPatience
    // away, so a TimedOut result would show that the retry limit did not work.
    const AcceptRetry retry{1ms, 8ms, 200ms};
    auto waited = wait_for_callback(listener, std::chrono::steady_clock::now() + 4 * kPatience, cancel, {}, retry);
    // The codes 2, 3 and 4 tell which step went wrong when the child process fails.
    if (waited.ok()) return 3;
    if (waited.error().kind != CallbackWaitError::Kind::AcceptFailed) return 4;
    // Written to stderr because that is the stream EXPECT_EXIT matches its pattern against.
    std::fprintf(stderr, "reason: %s\n", waited.error().reason.c_str());
    return 0;
}

TEST(SignInCallbackDeathTest, AcceptingThatKeepsFailingEndsTheWaitWithItsReason) {
    // The "threadsafe" style starts the test program anew for the child, which does not depend on
    // threads left from earlier tests. Using up the descriptors also stays within that child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // _Exit ends the child at once, without exit handlers or static destructors that might need a
    // descriptor. The pattern is the system's text for a process that has reached its descriptor
    // limit.
    EXPECT_EXIT(std::_Exit(wait_while_accepting_fails()), ::testing::ExitedWithCode(0), "reason: Too many open files");
}

}  // namespace
}  // namespace vantorelle::auth
