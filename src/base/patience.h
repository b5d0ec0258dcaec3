#pragma once
// For tests: how long a wait for something to become ready (a process, an answer, a line, a
// file) may take before it counts as a hang. It is a guard, never a measure of speed: the machine
// may be cold or busy. A check that something ended "at once" is a race against this deadline,
// so a slow machine makes a test slower, never red.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

namespace vantorelle::test_support {

inline constexpr std::chrono::seconds kPatience{120};

// Runs `work` on a thread of its own and gives back what it returns, once it ends within
// kPatience. Work that has not ended by then is a hang: it is named on standard error and the
// test process ends, since work still running on the test's objects cannot be left behind.
template <class F>
auto ends_in_time(const char* what, F work) -> decltype(work()) {
    std::packaged_task<decltype(work())()> task(std::move(work));
    auto result = task.get_future();
    std::thread runner(std::move(task));
    if (result.wait_for(kPatience) != std::future_status::ready) {
        std::fprintf(stderr, "%s did not end in %lld s\n", what, static_cast<long long>(kPatience.count()));
        std::fflush(stderr);
        std::_Exit(1);
    }
    runner.join();
    return result.get();
}

}  // namespace vantorelle::test_support
