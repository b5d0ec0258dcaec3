#pragma once
// For tests: how long a wait for something to become ready (a process, an answer, a line, a
// file) may take before it counts as a hang. It is a guard, never a measure of speed: the machine
// may be cold or busy. A check that something ended "at once" is a race against this deadline,
// so a slow machine makes a test slower, never red.

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <string_view>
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

// The first line starting with `prefix` that a child prints on `fd` (without its line end), read
// within kPatience; nullopt when the child ends first or the guard runs out. Later output stays
// in the pipe for the child's sake: closing the pipe could end it.
inline std::optional<std::string> ready_line(int fd, std::string_view prefix) {
    std::string printed;
    const auto end = std::chrono::steady_clock::now() + kPatience;
    for (;;) {
        for (auto newline = printed.find('\n'); newline != std::string::npos; newline = printed.find('\n')) {
            std::string line = printed.substr(0, newline);
            printed.erase(0, newline + 1);
            if (line.starts_with(prefix)) return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
        char chunk[4096];
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) return std::nullopt;
        printed.append(chunk, static_cast<std::size_t>(n));
    }
}

}  // namespace vantorelle::test_support
