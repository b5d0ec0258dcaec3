#pragma once
// Running a command's blocking work on the blocking pool and answering it.

#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>

#include <fmt/format.h>

#include "base/result.h"
#include "core/local_error.h"
#include "framework/async_runtime.h"
#include "framework/ipc.h"

namespace vantorelle::commands {

// Work of one kind that may hold at most `threads` threads of the blocking pool at once. Tasks
// beyond that wait their turn in order, off the pool, so other work on the pool is still served
// while a burst of this kind is under way.
class BlockingLane {
public:
    explicit BlockingLane(std::size_t threads) : m_threads(threads == 0 ? 1 : threads) {}
    BlockingLane(const BlockingLane&) = delete;
    BlockingLane& operator=(const BlockingLane&) = delete;

    void run(std::function<void()> task);

    // Tasks of the lane on the pool at this moment, and waiting.
    std::size_t running() const;
    std::size_t waiting() const;

private:
    void begin(std::function<void()> task);
    void ended();

    const std::size_t m_threads;
    mutable std::mutex m_mutex;
    std::deque<std::function<void()>> m_waiting;
    std::size_t m_running = 0;
};

namespace detail {

// `body(responder)`, answering a body that throws with the LocalError "The operation failed: {}"
// rather than leaving the call to the framework's answer guard.
template <class Body>
std::function<void()> answering(framework::Responder responder, Body body) {
    auto held = std::make_shared<framework::Responder>(std::move(responder));
    return [held, body = std::move(body)]() mutable {
        try {
            body(*held);
        } catch (const std::exception& e) {
            held->reject(bad_request_error(fmt::format("The operation failed: {}", e.what())).to_json());
        } catch (...) {
            held->reject(bad_request_error("The operation failed: unknown error").to_json());
        }
    };
}

}  // namespace detail

// Runs `body(responder)` on the blocking pool. A body that throws rejects the call with the
// LocalError "The operation failed: {}" rather than leaving it to the framework's answer guard.
template <class Body>
void on_blocking_pool(framework::Responder responder, Body body) {
    framework::AsyncRuntime::instance().spawn_blocking(detail::answering(std::move(responder), std::move(body)));
}

// The same in `lane`.
template <class Body>
void on_blocking_lane(BlockingLane& lane, framework::Responder responder, Body body) {
    lane.run(detail::answering(std::move(responder), std::move(body)));
}

// Answers a body's value or its LocalError: bytes as raw bytes, anything else as JSON.
template <class T>
void answer(framework::Responder& responder, Result<T, LocalError> result) {
    if (!result) return responder.reject(result.error().to_json());
    if constexpr (std::is_same_v<T, std::string>)
        responder.resolve_bytes(std::move(result).value());
    else
        responder.resolve(result.value());
}

inline void answer(framework::Responder& responder, const Result<void, LocalError>& result) {
    if (!result) return responder.reject(result.error().to_json());
    responder.resolve(json(nullptr));
}

}  // namespace vantorelle::commands
