/*
 * Turns the bytes of a descriptor into lines. next() hands out queued results first and polls only
 * when there are none; feed() cuts each chunk at newlines and end_line() queues a line or a drop.
 * State carries over between chunks, so a line may arrive in any number of pieces.
 */
#include "protocol/input.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

namespace vantorelle::runtime {

namespace {
constexpr size_t kChunk = 64 * 1024;
}

void InputLines::end_line() {
    if (m_discarding) {
        m_discarding = false;
        m_ready.push_back({Status::Dropped, {}, m_scan.id()});
        m_scan = TopLevelIdScan();
        return;
    }
    std::string line = std::exchange(m_partial, std::string());
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // With a limit of 10, eleven bytes ending in "\r" become a line of ten, while eleven others
    // are dropped here.
    if (line.size() > m_limit) {
        TopLevelIdScan scan;
        scan.feed(line);
        m_ready.push_back({Status::Dropped, {}, scan.id()});
        return;
    }
    m_ready.push_back({Status::Line, std::move(line), std::nullopt});
}

void InputLines::feed(std::string_view data) {
    while (!data.empty()) {
        const size_t nl = data.find('\n');
        const std::string_view segment = data.substr(0, nl == std::string_view::npos ? data.size() : nl);
        if (m_discarding) {
            m_scan.feed(segment);
        } else if (m_partial.size() + segment.size() > m_limit + 1) {
            // One byte over the limit is kept for a "\r" that the end of the line may remove.
            m_discarding = true;
            m_scan.feed(m_partial);
            m_scan.feed(segment);
            // Swapping with an empty string gives the memory back, which clear() need not do.
            std::string().swap(m_partial);
        } else {
            m_partial.append(segment);
        }
        if (nl == std::string_view::npos) return;
        end_line();
        data.remove_prefix(nl + 1);
    }
}

void InputLines::finish() {
    // An unterminated last line counts as a line.
    if (m_discarding || !m_partial.empty()) end_line();
}

InputLines::Status InputLines::next(std::string& line) {
    std::string buffer;
    while (m_ready.empty() && !m_ended) {
        pollfd fds[2] = {{m_fd, POLLIN, 0}, {m_wake, POLLIN, 0}};
        int ready = ::poll(fds, m_wake >= 0 ? 2 : 1, -1);
        if (ready < 0 && errno == EINTR) continue;
        // The wake-up goes before waiting input. Reading the eventfd resets its counter, so the
        // next poll does not report it again.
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
        // finish() may queue a last line, so the loop is left instead of returning End. m_ended
        // makes later calls return End without reading.
        if (n <= 0) {
            m_ended = true;
            finish();
            break;
        }
        feed(std::string_view(buffer.data(), static_cast<size_t>(n)));
    }
    if (m_ready.empty()) return Status::End;
    Ready next = std::move(m_ready.front());
    m_ready.pop_front();
    // For a dropped line this is empty; its id is kept for dropped_id().
    line = std::move(next.line);
    m_dropped_id = next.id;
    return next.status;
}

}  // namespace vantorelle::runtime
