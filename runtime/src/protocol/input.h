#pragma once
// The protocol's input: lines from standard input, bounded by the line limit, read while also
// waiting on a wake-up descriptor, so the server can end between two lines (an idle runtime
// whose page is gone) without a line arriving.

#include <cstddef>
#include <deque>
#include <string>
#include <utility>

#include "base/line_splitter.h"

namespace vantorelle::runtime {

class InputLines {
public:
    enum class Status { Line, Dropped, End, Woken };

    // `wake_fd` (an eventfd, or -1 for none) becomes readable when the reader should stop waiting.
    InputLines(int fd, size_t max_line, int wake_fd = -1) : m_fd(fd), m_wake(wake_fd), m_splitter(max_line) {}

    // The next line (without its "\n" and one "\r" before it), a dropped over-long line, the end of
    // input (a read error counts as the end), or a wake-up.
    Status next(std::string& line);

private:
    int m_fd;
    int m_wake;
    BoundedLineSplitter m_splitter;
    std::deque<std::pair<Status, std::string>> m_ready;
    bool m_ended = false;
};

}  // namespace vantorelle::runtime
