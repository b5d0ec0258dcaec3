/*
 * Shares connections to MCP servers between runs and closes them once they have been idle long
 * enough. Acquire matches a wanted server to a kept connection by key or starts a new one, whose
 * own thread connects, lists the tools, publishes the outcome and then sleeps until it is told to
 * close. Release lowers the user count and wakes the sweeper thread, which takes idle connections
 * out of the list and closes them. Where both locks are held, the pool's is taken before the
 * connection's; keep that order, or two threads can deadlock.
 */
#include "mcp/connections.h"
#include "platform/crash_handler.h"

#include <fmt/format.h>

#include <algorithm>


namespace vantorelle::runtime::mcp {

using Clock = std::chrono::steady_clock;

namespace {

// Nothing notifies m_cv when a caller's cancelled flag changes, so wait looks at the flag at least
// this often.
constexpr auto kWaitSlice = std::chrono::milliseconds(100);

std::string key_of(const WantedServer& s) {
    // Kept values count too (a new token or secret means a new connection), by a hash only.
    std::string kept = s.target.bearer;
    for (const auto& [k, v] : s.target.secrets) kept += "\n" + k + "=" + v;
    return fmt::format("{}\n{}\n{}\n{}\n{}\n{}", s.name, s.file, s.target.folder.string(), s.target.timeout.count(),
                       dump_json(s.target.entry), std::hash<std::string>{}(kept));
}

}  // namespace

// ------------------------------------------------------------ Connection

Connection::Connection(const WantedServer& wanted) : m_name(wanted.name), m_key(key_of(wanted)) {
    // The target is copied into the closure, since the thread may outlive the caller's
    // WantedServer.
    m_thread = std::thread([this, target = wanted.target]() mutable {
        vantorelle::platform::prepare_thread_for_crashes();
        main(std::move(target));
    });
}

Connection::~Connection() {
    close();
    join();
}

void Connection::main(Target target) {
    // Connecting and listing run without the lock, so status and wait can answer meanwhile. A
    // failed connect passes its error on as the result of the listing, leaving one outcome to
    // check.
    auto session = connect(target, &m_abort);
    auto tools = session ? list_tools(**session, &m_abort) : McpResult<std::vector<Tool>>(Err{session.error()});
    std::unique_lock lock(m_mutex);
    if (tools) {
        m_session = std::shared_ptr<Session>(std::move(session).value());
        m_tools = std::move(tools).value();
        m_state = State::Ready;
    } else {
        m_state = State::Failed;
        m_failed_at = Clock::now();
        m_error = tools.error().kind == Failure::Kind::Cancelled ? "stopped before it was connected" : tools.error().message;
    }
    m_cv.notify_all();
    // The server lives as long as this thread: it is this thread's child.
    m_cv.wait(lock, [this] { return m_closing; });
    // Taken out under the lock, so a later call finds no session; released after unlocking, so
    // stopping the server does not hold up threads asking for the status.
    std::shared_ptr<Session> last = std::move(m_session);
    lock.unlock();
    last.reset();  // stops the server unless a call still holds it (it ends with this thread then)
}

Connection::Status Connection::status() const {
    std::lock_guard lock(m_mutex);
    return {m_state, m_error};
}

Connection::Status Connection::wait(Clock::time_point deadline, const std::atomic<bool>& cancelled) const {
    std::unique_lock lock(m_mutex);
    while (m_state == State::Starting && !cancelled.load()) {
        auto now = Clock::now();
        if (now >= deadline) break;
        m_cv.wait_until(lock, std::min(deadline, now + kWaitSlice));
    }
    return {m_state, m_error};
}

std::vector<Tool> Connection::tools() const {
    std::lock_guard lock(m_mutex);
    return m_state == State::Ready ? m_tools : std::vector<Tool>{};
}

McpResult<CallResult> Connection::call(const std::string& tool, const json& arguments, const std::atomic<bool>* cancelled,
                                       Images images) {
    std::shared_ptr<Session> session;
    {
        std::lock_guard lock(m_mutex);
        // This copy keeps the session alive for the length of the call, even if the connection
        // closes meanwhile, and lets the call run without the lock.
        session = m_session;
    }
    if (!session) return Err{Failure{Failure::Kind::Failed, "the server is not connected"}};
    auto result = call_tool(*session, tool, arguments, cancelled, images);
    // A cancelled call says nothing against the connection, so it stays shareable.
    if (!result && result.error().kind != Failure::Kind::Cancelled) {
        std::lock_guard lock(m_mutex);
        m_spent = true;
    }
    return result;
}

bool Connection::usable() const {
    // A failed connection still counts as usable here; acquire decides by its age whether to hand
    // it out again.
    return !m_spent && !m_closing && (m_state != State::Ready || (m_session && m_session->alive()));
}

void Connection::close() {
    {
        std::lock_guard lock(m_mutex);
        // Set under the lock so that the thread cannot miss the change between testing the
        // condition and going to sleep.
        m_closing = true;
    }
    // Handed to connect and list_tools, so a start still under way can be broken off.
    m_abort = true;
    m_cv.notify_all();
}

void Connection::join() {
    if (m_thread.joinable()) m_thread.join();
}

// Neither sets m_closing nor joins, so the connection's thread stays where it is.
void Connection::terminate() {
    m_abort = true;
    std::lock_guard lock(m_mutex);
    if (m_session) m_session->terminate();
}

// -------------------------------------------------------- ConnectionPool

ConnectionPool::ConnectionPool(std::chrono::milliseconds linger, std::chrono::milliseconds retry_failed_after)
    : m_linger(linger), m_retry_failed_after(retry_failed_after) {
    m_sweeper = std::thread([this] {
        vantorelle::platform::prepare_thread_for_crashes();
        sweep_loop();
    });
}

ConnectionPool::~ConnectionPool() { shutdown(); }

std::vector<std::shared_ptr<Connection>> ConnectionPool::acquire(const std::vector<WantedServer>& servers) {
    std::vector<std::shared_ptr<Connection>> out;
    std::lock_guard lock(m_mutex);
    // A stopping pool returns an empty list, shorter than the one asked for.
    if (m_stopping) return out;
    auto now = Clock::now();
    for (const WantedServer& wanted : servers) {
        std::string key = key_of(wanted);
        std::shared_ptr<Connection> found;
        for (const auto& c : m_connections) {
            // Several entries can share a key: a spent connection stays listed while older runs
            // use it, next to its replacement. The search therefore goes on past unusable ones.
            if (c->m_key != key) continue;
            std::lock_guard inner(c->m_mutex);
            // With the default of 10 seconds, a run 4 seconds after the failure gets the same
            // failed connection and its error at once; one after 12 seconds starts a new
            // connection.
            bool retry = c->m_state == Connection::State::Failed && now - c->m_failed_at >= m_retry_failed_after;
            if (!retry && c->usable()) found = c;
            if (found) break;
        }
        if (!found) {
            found = std::make_shared<Connection>(wanted);
            m_connections.push_back(found);
        }
        // Counted per entry: a server listed twice gets two users on one connection, and both must
        // be released.
        ++found->m_users;
        out.push_back(std::move(found));
    }
    return out;
}

void ConnectionPool::release(const std::vector<std::shared_ptr<Connection>>& connections) {
    {
        std::lock_guard lock(m_mutex);
        auto now = Clock::now();
        for (const auto& c : connections) {
            if (c->m_users > 0) --c->m_users;
            // The linger is measured from the last release, not from the last call.
            if (c->m_users == 0) c->m_idle_since = now;
        }
    }
    m_cv.notify_all();
}

// Adds no user, so the answer is a copy of the tools and does not keep the connection open.
std::optional<std::vector<Tool>> ConnectionPool::live_tools(const WantedServer& server) const {
    std::string key = key_of(server);
    std::lock_guard lock(m_mutex);
    for (const auto& c : m_connections) {
        if (c->m_key != key) continue;
        std::lock_guard inner(c->m_mutex);
        if (c->m_state == Connection::State::Ready && c->usable()) return c->m_tools;
    }
    return std::nullopt;
}

std::size_t ConnectionPool::size() const {
    std::lock_guard lock(m_mutex);
    return m_connections.size();
}

// The caller must hold m_mutex and close what it gets after letting go of it. With all set,
// connections still in use are taken as well.
std::vector<std::shared_ptr<Connection>> ConnectionPool::take_idle(bool all) {
    std::vector<std::shared_ptr<Connection>> out;
    auto now = Clock::now();
    auto idle = [&](const std::shared_ptr<Connection>& c) {
        if (all) return true;
        if (c->m_users > 0) return false;
        std::lock_guard inner(c->m_mutex);
        // A failed connection is timed from its failure, however recently it was released.
        if (c->m_state == Connection::State::Failed) return now - c->m_failed_at >= m_retry_failed_after;
        return !c->usable() || now - c->m_idle_since >= m_linger;
    };
    for (auto it = m_connections.begin(); it != m_connections.end();) {
        if (idle(*it)) {
            out.push_back(std::move(*it));
            it = m_connections.erase(it);
        } else {
            ++it;
        }
    }
    return out;
}

void ConnectionPool::close_all(const std::vector<std::shared_ptr<Connection>>& connections) {
    // All are told to close before the first join, so the servers stop side by side and the wait
    // is about that of the slowest, not the sum.
    for (const auto& c : connections) c->close();
    for (const auto& c : connections) c->join();
}

void ConnectionPool::sweep_loop() {
    std::unique_lock lock(m_mutex);
    while (!m_stopping) {
        auto closing = take_idle(false);
        if (!closing.empty()) {
            // Joining can take as long as a server needs to stop, and holding the lock would block
            // acquire and release. The list may have changed by then, so the loop starts over.
            lock.unlock();
            close_all(closing);
            lock.lock();
            continue;
        }
        // Woken by a release, else when the soonest idle connection's linger ends.
        auto next = Clock::time_point::max();
        for (const auto& c : m_connections) {
            if (c->m_users > 0) continue;
            std::lock_guard inner(c->m_mutex);
            // A connection idle since second 10 with a 60 second linger is due at 70, one that
            // failed at 30 with a 10 second retry at 40; the sweeper sleeps until 40.
            next = std::min(next, c->m_state == Connection::State::Failed ? c->m_failed_at + m_retry_failed_after
                                                                          : c->m_idle_since + m_linger);
        }
        // Without an idle connection there is no deadline, and a release or shutdown has to wake
        // the sweeper.
        if (next == Clock::time_point::max()) m_cv.wait(lock);
        else m_cv.wait_until(lock, next);
    }
}

void ConnectionPool::shutdown() {
    std::vector<std::shared_ptr<Connection>> closing;
    {
        std::lock_guard lock(m_mutex);
        // Set together with emptying the list, so no connection can be added afterwards. The
        // sweeper is joined first because it may still be closing connections it took earlier. A
        // second call, as from the destructor, finds nothing left to do.
        m_stopping = true;
        closing = take_idle(true);
    }
    m_cv.notify_all();
    if (m_sweeper.joinable()) m_sweeper.join();
    close_all(closing);
}

void ConnectionPool::terminate_all() {
    std::lock_guard lock(m_mutex);
    for (const auto& c : m_connections) c->terminate();
}

}  // namespace vantorelle::runtime::mcp
