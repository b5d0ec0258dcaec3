#pragma once
// The protocol's input: lines from standard input, bounded by the line limit, read while also
// waiting on a wake-up descriptor, so the server can end between two lines (an idle runtime
// whose page is gone) without a line arriving. A line over the limit is never held: its bytes
// are scanned for its id as they pass, so that it can still be answered.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/line_reader.h"

namespace vantorelle::runtime {

class InputLines {
public:
    enum class Status { Line, Dropped, End, Woken };

    // `wake_fd` (an eventfd, or -1 for none) becomes readable when the reader should stop waiting.
    InputLines(int fd, size_t max_line, int wake_fd = -1) : m_fd(fd), m_wake(wake_fd), m_limit(max_line) {}

    // The next line (without its "\n" and one "\r" before it), a dropped over-long line, the end of
    // input (a read error counts as the end), or a wake-up.
    Status next(std::string& line);
    // After Dropped: the id the dropped line's top level names (see TopLevelIdScan), if any.
    std::optional<std::int64_t> dropped_id() const { return m_dropped_id; }

private:
    struct Ready {
        Status status;
        std::string line;
        std::optional<std::int64_t> id;
    };
    void feed(std::string_view data);
    void finish();
    void end_line();

    int m_fd;
    int m_wake;
    size_t m_limit;
    std::string m_partial;
    bool m_discarding = false;
    TopLevelIdScan m_scan;  // of the line being discarded
    std::deque<Ready> m_ready;
    std::optional<std::int64_t> m_dropped_id;
    bool m_ended = false;
};

}  // namespace vantorelle::runtime
