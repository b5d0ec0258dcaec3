/*
 * Lets a test play the remote side of an HTTP exchange. The constructor binds a loopback port,
 * listens and starts one thread; that thread accepts, parses, calls the handler, records the
 * request and sends the reply. The handler therefore runs on the server's thread, and whatever it
 * shares with the test needs its own guard. The list of requests is behind a mutex, with a
 * condition variable to wake a test that waits for a count. A connection that breaks off before
 * its request is complete is dropped with neither a record nor an answer.
 */
#pragma once
// An HTTP/1.1 server on 127.0.0.1 for tests whose answers the test writes: each request (method,
// target, headers, body) goes to the test's handler, and every request is kept for the test to
// look at. One connection at a time, each closed after its answer.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace rt_test {

struct ScriptedRequest {
    std::string method;
    std::string target;  // as sent: path and query
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;

    // Without a '?' find() gives npos, and substr() then returns the whole target.
    std::string path() const { return target.substr(0, target.find('?')); }
    // A missing header and an empty one both read as "".
    std::string header(const std::string& lower_name) const {
        auto it = headers.find(lower_name);
        return it == headers.end() ? "" : it->second;
    }
};

struct ScriptedReply {
    // A handler that returns a default reply for targets it does not know answers 404.
    int status = 404;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    static ScriptedReply json_body(std::string body, int status = 200) {
        return {status, {{"Content-Type", "application/json"}}, std::move(body)};
    }
};

class ScriptedServer {
public:
    using Handler = std::function<ScriptedReply(const ScriptedRequest&)>;

    explicit ScriptedServer(Handler handler) : m_handler(std::move(handler)) {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port in `addr` is still 0, so the system picks a free one, and getsockname() writes
        // it back for the line after the check.
        socklen_t len = sizeof addr;
        if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(m_listener, 16) != 0 || ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("the test server could not listen");
        port = ntohs(addr.sin_port);
        // Started in the body, when all members exist: serve() uses the mutex and the list, which
        // are declared after the thread.
        m_thread = std::thread([this] { serve(); });
    }
    // An idle thread sees the flag within one 100 ms poll; one busy with a connection finishes it
    // first. The listener is closed only after the join, so the thread never polls a closed
    // descriptor.
    ~ScriptedServer() {
        m_stop = true;
        m_thread.join();
        ::close(m_listener);
    }
    // The thread holds `this`, so the object must stay where it was built.
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }
    std::string url(const std::string& path) const { return origin() + path; }

    std::vector<ScriptedRequest> requests() const {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }
    // Waits until `count` requests have come, at most `guard`; answers whether they did.
    bool wait_for_requests(std::size_t count, std::chrono::seconds guard = std::chrono::seconds(120)) const {
        std::unique_lock lock(m_mutex);
        // Counts every request since the start, not just new ones, and returns at once when enough
        // have already come.
        return m_cv.wait_for(lock, guard, [&] { return m_requests.size() >= count; });
    }

    int port = 0;

private:
    void serve() {
        while (!m_stop) {
            pollfd p{m_listener, POLLIN, 0};
            // The short timeout is what brings the loop back to look at m_stop.
            if (::poll(&p, 1, 100) <= 0) continue;
            int conn = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (conn < 0) continue;
            handle(conn);
            ::close(conn);
        }
    }

    // Reads until `done` says the bytes so far are enough; false when the peer went away or
    // nothing came for a long time.
    bool read_more(int conn, std::string& bytes) {
        pollfd p{conn, POLLIN, 0};
        if (::poll(&p, 1, 30000) <= 0) return false;
        char buf[65536];
        ssize_t n = ::read(conn, buf, sizeof buf);
        if (n <= 0) return false;
        bytes.append(buf, static_cast<std::size_t>(n));
        return true;
    }

    void handle(int conn) {
        std::string bytes;
        std::size_t head_end;
        // The limit of 1 MiB (1 << 20 bytes) is for the head alone, and keeps a peer that never
        // sends the blank line from filling memory.
        while ((head_end = bytes.find("\r\n\r\n")) == std::string::npos)
            if (bytes.size() > (1u << 20) || !read_more(conn, bytes)) return;
        ScriptedRequest request;
        std::string head = bytes.substr(0, head_end);
        std::size_t line_end = head.find("\r\n");
        std::string first = head.substr(0, line_end);
        // For "GET /a?x=1 HTTP/1.1" the spaces are at 3 and 10, so the target is the 6 characters
        // from 4.
        std::size_t sp1 = first.find(' '), sp2 = first.find(' ', sp1 + 1);
        if (sp1 == std::string::npos || sp2 == std::string::npos) return;
        request.method = first.substr(0, sp1);
        request.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
        // `at` stands on the line break before the next header, hence the steps of 2. A head with
        // no headers has no line break and skips the loop.
        for (std::size_t at = line_end; at != std::string::npos && at < head.size();) {
            std::size_t next = head.find("\r\n", at + 2);
            std::string line = head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
            at = next;
            std::size_t colon = line.find(':');
            if (colon == std::string::npos) continue;
            std::string name = line.substr(0, colon);
            for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            std::string value = line.substr(colon + 1);
            // A value of spaces only gives npos here, which erases all of it.
            value.erase(0, value.find_first_not_of(' '));
            // When a name is repeated, the last value stays.
            request.headers[name] = value;
        }
        std::size_t length = request.headers.count("content-length") ? std::stoul(request.headers["content-length"]) : 0;
        // The read that completed the head may have brought part of the body with it.
        request.body = bytes.substr(head_end + 4);
        // A client that sends this header may hold its body back until told to go on; if the body
        // is already here, there is nothing to ask for.
        if (request.header("expect") == "100-continue" && request.body.size() < length) {
            static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
            if (::send(conn, kContinue, sizeof kContinue - 1, MSG_NOSIGNAL) <= 0) return;
        }
        while (request.body.size() < length)
            if (!read_more(conn, request.body)) return;
        // Called without the lock, so a handler may itself call requests(); the current request is
        // not in that list yet.
        ScriptedReply reply = m_handler(request);
        {
            std::lock_guard lock(m_mutex);
            // Recorded before the reply goes out, so a client that has its answer can count on
            // finding its request in the list.
            m_requests.push_back(request);
        }
        m_cv.notify_all();
        std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " Scripted\r\nConnection: close\r\nContent-Length: " +
                          std::to_string(reply.body.size()) + "\r\n";
        for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
        out += "\r\n" + reply.body;
        for (std::size_t off = 0; off < out.size();) {
            // send() may take only part of the bytes, hence the offset. MSG_NOSIGNAL turns a peer
            // that has gone into an error return instead of a signal that would end the test
            // process.
            ssize_t n = ::send(conn, out.data() + off, out.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return;
            off += static_cast<std::size_t>(n);
        }
    }

    Handler m_handler;
    int m_listener = -1;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_cv;
    std::vector<ScriptedRequest> m_requests;
};

}  // namespace rt_test
