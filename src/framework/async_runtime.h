#pragma once
// The asynchronous runtime: a few threads serving an Asio io_context for command tasks and
// background work, and a separate pool for work that blocks (file access, starting watchers and
// terminals). Both are process-wide and start on first use.

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <functional>

namespace vantorelle::framework {

class AsyncRuntime {
public:
    // The threads of the blocking pool.
    static constexpr unsigned kBlockingThreads = 4;

    static AsyncRuntime& instance();

    boost::asio::io_context& io() { return m_io; }
    boost::asio::thread_pool& blocking_pool() { return m_blocking; }

    // Runs a task on the runtime's threads.
    void spawn(std::function<void()> task);
    // Runs blocking work on the blocking pool.
    void spawn_blocking(std::function<void()> task);

private:
    AsyncRuntime();
    ~AsyncRuntime();

    boost::asio::io_context m_io;
    boost::asio::thread_pool m_blocking;
    struct Threads;
    Threads* m_threads;
};

}  // namespace vantorelle::framework
