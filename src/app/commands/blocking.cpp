#include "app/commands/blocking.h"

namespace vantorelle::commands {

void BlockingLane::run(std::function<void()> task) {
    {
        std::lock_guard lock(m_mutex);
        if (m_running >= m_threads) {
            m_waiting.push_back(std::move(task));
            return;
        }
        ++m_running;
    }
    begin(std::move(task));
}

void BlockingLane::begin(std::function<void()> task) {
    framework::AsyncRuntime::instance().spawn_blocking([this, task = std::move(task)] {
        // The turn passes on however the task ends.
        struct PassOn {
            BlockingLane* lane;
            ~PassOn() { lane->ended(); }
        } pass_on{this};
        task();
    });
}

void BlockingLane::ended() {
    std::function<void()> next;
    {
        std::lock_guard lock(m_mutex);
        if (m_waiting.empty()) {
            --m_running;
            return;
        }
        next = std::move(m_waiting.front());
        m_waiting.pop_front();
    }
    // Posted anew rather than run here, so work that queued on the pool meanwhile goes first.
    begin(std::move(next));
}

std::size_t BlockingLane::running() const {
    std::lock_guard lock(m_mutex);
    return m_running;
}

std::size_t BlockingLane::waiting() const {
    std::lock_guard lock(m_mutex);
    return m_waiting.size();
}

}  // namespace vantorelle::commands
