#pragma once
// Newline-delimited text with a bound on the length of a line, for both ends of the local
// runtime's line protocol. A line longer than the bound is skipped as it streams past: its bytes
// are never held whole.

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <utility>

namespace vantorelle {

// Splits a byte stream into lines ending at "\n" (one "\r" before it removed).
class BoundedLineSplitter {
public:
    explicit BoundedLineSplitter(std::size_t limit) : m_limit(limit) {}

    // Calls on_line(std::string&&) for each complete line, on_dropped() for each line over the
    // bound. on_line returns false to stop; feed then returns false.
    template <class OnLine, class OnDropped>
    bool feed(std::string_view data, OnLine&& on_line, OnDropped&& on_dropped);
    template <class OnLine>
    bool feed(std::string_view data, OnLine&& on_line) {
        return feed(data, std::forward<OnLine>(on_line), [] {});
    }

    // The end of the stream: an unterminated last line counts as a line.
    template <class OnLine, class OnDropped>
    bool finish(OnLine&& on_line, OnDropped&& on_dropped);
    template <class OnLine>
    bool finish(OnLine&& on_line) {
        return finish(std::forward<OnLine>(on_line), [] {});
    }

    std::size_t limit() const { return m_limit; }

private:
    // One byte over the limit is kept for a "\r" that the end of the line may remove.
    template <class OnLine, class OnDropped>
    bool emit(std::string&& line, OnLine& on_line, OnDropped& on_dropped) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.size() > m_limit) {
            on_dropped();
            return true;
        }
        return on_line(std::move(line));
    }

    std::size_t m_limit;
    std::string m_partial;
    bool m_discarding = false;
};

// Reads lines from a descriptor, blocking (a read error counts as the end of input).
class LineReader {
public:
    enum class Status { Line, Dropped, End };

    LineReader(int fd, std::size_t max_line) : m_fd(fd), m_splitter(max_line) {}

    // The next line (without its "\n" and one "\r" before it), a dropped over-long line, or the end.
    Status next(std::string& line);

private:
    int m_fd;
    BoundedLineSplitter m_splitter;
    std::deque<std::pair<Status, std::string>> m_ready;
    bool m_ended = false;
};

// ---------------------------------------------------------------------------------------------

template <class OnLine, class OnDropped>
bool BoundedLineSplitter::feed(std::string_view data, OnLine&& on_line, OnDropped&& on_dropped) {
    while (!data.empty()) {
        const std::size_t nl = data.find('\n');
        const std::string_view segment = data.substr(0, nl == std::string_view::npos ? data.size() : nl);
        if (!m_discarding) {
            if (m_partial.size() + segment.size() > m_limit + 1) {
                m_discarding = true;
                std::string().swap(m_partial);
            } else if (nl != std::string_view::npos && m_partial.empty()) {
                if (!emit(std::string(segment), on_line, on_dropped)) return false;
            } else {
                m_partial.append(segment);
                if (nl != std::string_view::npos) {
                    std::string line = std::exchange(m_partial, std::string());
                    if (!emit(std::move(line), on_line, on_dropped)) return false;
                }
            }
        }
        if (nl == std::string_view::npos) return true;
        if (m_discarding) {
            m_discarding = false;
            on_dropped();
        }
        data.remove_prefix(nl + 1);
    }
    return true;
}

template <class OnLine, class OnDropped>
bool BoundedLineSplitter::finish(OnLine&& on_line, OnDropped&& on_dropped) {
    const bool discarding = std::exchange(m_discarding, false);
    std::string line = std::exchange(m_partial, std::string());
    if (discarding) {
        on_dropped();
        return true;
    }
    if (line.empty()) return true;
    return emit(std::move(line), on_line, on_dropped);
}

}  // namespace vantorelle
