/*
 * Reads a descriptor in chunks, lets the splitter cut them into lines and queues the outcomes, of
 * which next hands out one per call. It reads again only once the queue is empty, and after the
 * end or an error it never reads again.
 */
#include "base/line_splitter.h"

#include <unistd.h>

#include <cerrno>

namespace vantorelle {

namespace {
constexpr std::size_t kChunk = 64 * 1024;
}

LineReader::Status LineReader::next(std::string& line) {
    auto take = [&](Status status, std::string&& text) {
        m_ready.emplace_back(status, std::move(text));
        // Returning false would make feed drop the rest of the chunk.
        return true;
    };
    auto on_line = [&](std::string&& text) { return take(Status::Line, std::move(text)); };
    auto on_dropped = [&] { take(Status::Dropped, {}); };
    std::string buffer;
    while (m_ready.empty() && !m_ended) {
        buffer.resize(kChunk);
        ssize_t n;
        do n = ::read(m_fd, buffer.data(), buffer.size());
        while (n < 0 && errno == EINTR);
        if (n <= 0) {
            m_ended = true;
            m_splitter.finish(on_line, on_dropped);
            break;
        }
        m_splitter.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)), on_line, on_dropped);
    }
    if (m_ready.empty()) return Status::End;
    auto [status, text] = std::move(m_ready.front());
    m_ready.pop_front();
    line = std::move(text);
    return status;
}

}  // namespace vantorelle
