/*
 * Waits on a loopback port for a browser's request to /callback, answers it with a small page and
 * hands the raw query to the emit callback. A call to listen() binds a port, starts a thread that
 * runs oauth_return_task and returns the URL while that thread waits. The task loops over
 * connections, refusing those with a wrong host or target, until a callback, the deadline, the
 * stop flag or lasting accept failures end it. The listener object and its threads share the Task
 * flags: stop goes in, ended comes out.
 */
#include "mcp/oauth_return.h"
#include "platform/crash_handler.h"

#include "base/form.h"
#include "base/log.h"
#include "base/url.h"

#include <algorithm>
#include <system_error>
#include <thread>

#include <fmt/format.h>

namespace vantorelle {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::string_view kLogTarget = "vantorelle_desktop_lib::commands";

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

// Rounds up, so 0.4 ms left gives 1 ms and the task does not end before its time is really over; a
// time already past gives 0 instead of a negative wait.
milliseconds left_until(Clock::time_point end) {
    return std::max(milliseconds(0), std::chrono::ceil<milliseconds>(end - Clock::now()));
}

}  // namespace

bool oauth_return_host_matches(std::string_view head, std::uint16_t port) {
    const std::string expected = fmt::format("127.0.0.1:{}", port);
    // The search starts at the first line break, which skips the request line: a head that opens
    // with "Host: ..." does not count.
    std::size_t at = head.find('\n');
    int hosts = 0;
    bool matches = false;
    while (at != std::string_view::npos) {
        const std::size_t start = at + 1;
        at = head.find('\n', start);
        std::string_view line = head.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) break;  // the end of the head
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || !iequals(line.substr(0, colon), "host")) continue;
        ++hosts;
        matches = trim(line.substr(colon + 1)) == expected;
    }
    return hosts == 1 && matches;
}

OAuthReturnPage oauth_return_page(std::string_view query) {
    // Pairs are compared after decoding, so %73tatus=%65rror also picks the failure page, while
    // error=x alone does not.
    for (const auto& [name, value] : form_decode(query))
        if (name == "status" && value == "error")
            return {"Connection did not complete", "Return to Vantorelle and try again."};
    return {"Authorized", "Return to Vantorelle: it finishes connecting. You can close this tab."};
}

void oauth_return_task(net::LoopbackListener listener, OAuthReturnOptions options, const std::atomic<bool>* stop_flag) {
    const auto end = Clock::now() + options.deadline;
    const net::LoopbackStop stop = [stop_flag] { return stop_flag && stop_flag->load(); };

    for (;;) {
        if (stop()) return;  // the app is ending: the port closes, nothing emitted
        const milliseconds left = left_until(end);
        if (left.count() == 0) return;  // the deadline passed: the listener closes, nothing emitted
        auto accepted = net::accept_loopback_retrying(listener, left, stop, options.accept_retry);
        if (!accepted) {
            // Accepting failed and went on failing (out of descriptors, say): the port closes.
            log_error(kLogTarget, "oauth return listener closed: cannot accept connections: {}", accepted.error());
            return;
        }
        if (!accepted.value()) continue;  // no one came in time: the loop ends once the deadline is past
        net::Socket connection = std::move(*accepted.value());

        net::LoopbackReadLimits limits = options.read_limits;
        // Near the deadline the read gets just what is left: with 2 s to go, a longer connection
        // limit shrinks to 2 s, and the limit of a single read shrinks with it.
        limits.per_connection = std::min(limits.per_connection, left_until(end));
        limits.per_read = std::min(limits.per_read, limits.per_connection);
        auto head = net::read_loopback_request(connection, limits, stop);
        if (!head) continue;

        const milliseconds write_time = std::min(milliseconds(std::chrono::seconds(10)), left_until(end));
        auto refuse = [&](std::string_view status) { net::write_loopback_response(connection, status, "", write_time); };

        if (!oauth_return_host_matches(head.value(), listener.port)) {
            refuse("400 Bad Request");
            continue;
        }
        auto target = net::request_target(head.value());
        // Origin-form targets only: "@host/callback" would turn 127.0.0.1 into user info.
        if (!target || target->empty() || target->front() != '/') {
            refuse("404 Not Found");
            continue;
        }
        // The target is parsed behind a fixed origin and the host is compared again, so a target
        // that changed the host is refused. The path must match exactly: /callback/ and /Callback
        // get 404.
        auto url = parse_url(fmt::format("http://127.0.0.1{}", *target));
        if (!url || url->host != "127.0.0.1" || url->path != "/callback") {
            refuse("404 Not Found");
            continue;
        }

        const OAuthReturnPage page = oauth_return_page(url->query);
        net::write_loopback_response(connection, "200 OK", net::render_page(page.title, page.message), write_time);
        // Both sockets are released before the event goes out, so whoever handles it finds this
        // listener finished, with no second callback to come from it.
        connection.reset();
        listener.socket.reset();

        if (!options.emit) return;
        auto emitted = options.emit(kOAuthReturnEvent, ordered_json(url->query));
        if (!emitted) log_error(kLogTarget, "oauth return not delivered: {}", emitted.error());
        return;
    }
}

struct OAuthReturnListener::Task {
    std::atomic<bool> stop{false};
    std::atomic<bool> ended{false};
    std::thread thread;
};

OAuthReturnListener::~OAuthReturnListener() {
    std::vector<std::shared_ptr<Task>> tasks;
    {
        std::lock_guard lock(m_lock);
        tasks = std::move(m_tasks);
    }
    // The flags are all set before the first join, so the threads wind down together and their
    // waits do not add up.
    for (auto& task : tasks) task->stop = true;
    for (auto& task : tasks)
        if (task->thread.joinable()) task->thread.join();
}

Result<std::string, std::string> OAuthReturnListener::listen() {
    auto bound = net::bind_loopback();
    if (!bound) return Err{bound.error()};
    std::string url = bound->redirect_uri;
    auto task = std::make_shared<Task>();
    // Its own thread: the task blocks on the browser for up to its deadline, which would hold one
    // of the asynchronous runtime's few threads the whole time.
    try {
        // The thread holds a bare pointer to its Task; the entry in m_tasks keeps the Task alive
        // until the thread is joined.
        task->thread = std::thread([listener = std::move(bound).value(), options = m_options, task = task.get()]() mutable {
            platform::prepare_thread_for_crashes();
            oauth_return_task(std::move(listener), std::move(options), &task->stop);
            task->ended = true;
        });
    } catch (const std::system_error& e) {
        return Err{std::string(e.what())};
    }
    std::vector<std::shared_ptr<Task>> ended;
    {
        std::lock_guard lock(m_lock);
        // Running tasks move to the front and ended ones are taken out, to be joined after the
        // lock is released. One that ends just after this test stays for the next call or the
        // destructor.
        auto still = std::partition(m_tasks.begin(), m_tasks.end(), [](const auto& t) { return !t->ended.load(); });
        ended.assign(std::make_move_iterator(still), std::make_move_iterator(m_tasks.end()));
        m_tasks.erase(still, m_tasks.end());
        m_tasks.push_back(std::move(task));
    }
    for (auto& done : ended) done->thread.join();  // already past its last step
    return url;
}

}  // namespace vantorelle
