#include "framework/async_runtime.h"

#include "base/log.h"
#include "platform/crash_handler.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <thread>
#include <vector>

namespace vantorelle::framework {

struct AsyncRuntime::Threads {
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard;
    std::vector<std::thread> threads;
};

AsyncRuntime& AsyncRuntime::instance() {
    // Never destroyed: tasks may still run while the process ends.
    static AsyncRuntime* runtime = new AsyncRuntime();
    return *runtime;
}

// The blocking pool starts without threads of its own: its threads are started here and attach
// to it, so that each first gets its alternate signal stack for the crash handler.
AsyncRuntime::AsyncRuntime() : m_blocking(0) {
    m_threads = new Threads{boost::asio::make_work_guard(m_io), {}};
    unsigned n = std::max(2u, std::min(4u, std::thread::hardware_concurrency()));
    for (unsigned i = 0; i < n; ++i)
        m_threads->threads.emplace_back([this] {
            platform::prepare_thread_for_crashes();
            m_io.run();
        });
    for (unsigned i = 0; i < kBlockingThreads; ++i)
        m_threads->threads.emplace_back([this] {
            platform::prepare_thread_for_crashes();
            m_blocking.attach();
        });
    for (auto& t : m_threads->threads) t.detach();
}

AsyncRuntime::~AsyncRuntime() = default;

namespace {
// A task that throws ends only itself: a call it was answering is rejected by its answer guard.
std::function<void()> guarded(std::function<void()> task) {
    return [task = std::move(task)] {
        try {
            task();
        } catch (const std::exception& e) {
            log_error("vantorelle_desktop_lib::commands", "background task failed: {}", e.what());
        } catch (...) {
            log_error("vantorelle_desktop_lib::commands", "background task failed");
        }
    };
}
}  // namespace

void AsyncRuntime::spawn(std::function<void()> task) { boost::asio::post(m_io, guarded(std::move(task))); }

void AsyncRuntime::spawn_blocking(std::function<void()> task) { boost::asio::post(m_blocking, guarded(std::move(task))); }

}  // namespace vantorelle::framework
