#pragma once
// Reads newline-ended lines from a descriptor with a bound on their length. A line longer than
// the bound is skipped as it streams past: its bytes are never held whole.

#include <cstddef>
#include <optional>
#include <string>

namespace vantorelle::runtime {

class LineReader {
public:
    enum class Status { Line, Dropped, End };

    LineReader(int fd, size_t max_line) : m_fd(fd), m_max(max_line) {}

    // Blocks until a full line (without "\n" and one "\r" before it), a dropped over-long line,
    // or the end of input (a read error counts as the end). A last line without "\n" is a line.
    Status next(std::string& line);

private:
    bool fill();

    int m_fd;
    size_t m_max;
    std::string m_buf;
    size_t m_pos = 0;
    bool m_eof = false;
};

}  // namespace vantorelle::runtime
