#pragma once
// The MCP servers this process keeps connected for its runs. A run asks for the servers of its
// folder; a server already connected with the same entry is shared, any other is started. Each
// connection lives on a thread of its own (a command server is a child of that thread and gets
// SIGKILL when it ends), so a server never depends on the thread of the run that asked for it.
// A connection no run uses is closed after a linger (a minute by default), so the next message of
// a task and a run resumed after an approval find it still there. A failure is kept a few seconds
// (runs in quick succession do not wait for the same broken server again), then the next run
// tries again. Every connection is closed when the runtime ends.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mcp/mcp_client.h"

namespace vantorelle::runtime::mcp {

// One server a run wants: its name, the file it comes from, and how to reach it (its entry, the
// task's folder as a command's default working folder, the time a request may take, and what the
// entry's references stand for). Connections are shared when all of these are the same.
struct WantedServer {
    std::string name;
    std::string file;
    Target target;
};

class Connection {
public:
    enum class State { Starting, Ready, Failed };
    struct Status {
        State state = State::Starting;
        std::string error;
    };

    explicit Connection(const WantedServer& wanted);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    const std::string& name() const { return m_name; }
    std::chrono::steady_clock::time_point started_at() const { return m_started_at; }
    Status status() const;
    // Waits until the server is ready or has failed, at most until `deadline` or `cancelled`.
    Status wait(std::chrono::steady_clock::time_point deadline, const std::atomic<bool>& cancelled) const;
    // The tools of a ready server; none while it starts or after it failed.
    std::vector<Tool> tools() const;
    // Calls a tool of a ready server. A failure of the transport (not a tool's own error) marks
    // the connection spent, so the next run connects again.
    McpResult<CallResult> call(const std::string& tool, const json& arguments, const std::atomic<bool>* cancelled,
                               Images images = Images::AsNotes);

private:
    friend class ConnectionPool;
    void main(Target target);
    void close();   // asks the thread to end; the server is stopped when the last call is done
    void join();
    void terminate();  // ends the server's processes at once
    // Neither spent, nor closing, nor over (under m_mutex).
    bool usable() const;

    std::string m_name;
    std::string m_key;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_cv;
    State m_state = State::Starting;
    std::string m_error;
    std::vector<Tool> m_tools;
    std::shared_ptr<Session> m_session;
    bool m_closing = false;
    std::atomic<bool> m_abort{false};
    bool m_spent = false;
    const std::chrono::steady_clock::time_point m_started_at = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point m_failed_at;

    // Kept by the pool under its own lock.
    int m_users = 0;
    std::chrono::steady_clock::time_point m_idle_since;

    std::thread m_thread;
};

class ConnectionPool {
public:
    static constexpr std::chrono::milliseconds kLinger{60000};
    static constexpr std::chrono::milliseconds kRetryFailedAfter{10000};

    explicit ConnectionPool(std::chrono::milliseconds linger = kLinger,
                            std::chrono::milliseconds retry_failed_after = kRetryFailedAfter);
    ~ConnectionPool();
    ConnectionPool(const ConnectionPool&) = delete;
    ConnectionPool& operator=(const ConnectionPool&) = delete;

    // A connection for each server, in their order: shared when one with the same entry is
    // starting or ready, else started. Each must be given back with `release`.
    std::vector<std::shared_ptr<Connection>> acquire(const std::vector<WantedServer>& servers);
    void release(const std::vector<std::shared_ptr<Connection>>& connections);

    // The tools of a ready connection with the same entry, when one is kept and still usable, so a
    // listing can answer from it instead of connecting again.
    std::optional<std::vector<Tool>> live_tools(const WantedServer& server) const;

    // The connections kept, used or idle.
    std::size_t size() const;
    // Closes every connection and waits for its server to end.
    void shutdown();
    // Ends every server at once without waiting: the process is about to end.
    void terminate_all();

private:
    void sweep_loop();
    // Takes the connections to close out of the list (under the lock).
    std::vector<std::shared_ptr<Connection>> take_idle(bool all);
    static void close_all(const std::vector<std::shared_ptr<Connection>>& connections);

    std::chrono::milliseconds m_linger;
    std::chrono::milliseconds m_retry_failed_after;
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<std::shared_ptr<Connection>> m_connections;
    bool m_stopping = false;
    std::thread m_sweeper;
};

}  // namespace vantorelle::runtime::mcp
