#include "protocol/input.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace vantorelle::runtime {

namespace {
constexpr size_t kChunk = 64 * 1024;
}

InputLines::Status InputLines::next(std::string& line) {
    auto on_line = [&](std::string&& text) {
        m_ready.emplace_back(Status::Line, std::move(text));
        return true;
    };
    auto on_dropped = [&] { m_ready.emplace_back(Status::Dropped, std::string()); };
    std::string buffer;
    while (m_ready.empty() && !m_ended) {
        pollfd fds[2] = {{m_fd, POLLIN, 0}, {m_wake, POLLIN, 0}};
        int ready = ::poll(fds, m_wake >= 0 ? 2 : 1, -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready > 0 && m_wake >= 0 && (fds[1].revents & POLLIN)) {
            uint64_t value;
            ssize_t ignored = ::read(m_wake, &value, sizeof value);
            (void)ignored;
            return Status::Woken;
        }
        buffer.resize(kChunk);
        ssize_t n;
        do n = ::read(m_fd, buffer.data(), buffer.size());
        while (n < 0 && errno == EINTR);
        if (n <= 0) {
            m_ended = true;
            m_splitter.finish(on_line, on_dropped);
            break;
        }
        m_splitter.feed(std::string_view(buffer.data(), static_cast<size_t>(n)), on_line, on_dropped);
    }
    if (m_ready.empty()) return Status::End;
    auto [status, text] = std::move(m_ready.front());
    m_ready.pop_front();
    line = std::move(text);
    return status;
}

}  // namespace vantorelle::runtime
