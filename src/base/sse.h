#pragma once
// Server-sent events (the text/event-stream format), parsed as the bytes arrive, with a bound on
// one event: a stream that sends a larger event is refused instead of held. Lines end at "\n"
// (one "\r" before it removed); ":" begins a comment; "event", "data" and "id" are kept, other
// fields ignored; a blank line ends an event, and an event without data is not given.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/line_splitter.h"

namespace vantorelle {

struct SseEvent {
    std::string type;  // the "event" field; empty for the default type ("message")
    std::string data;  // the "data" lines, joined by "\n"
    std::string id;
};

class SseParser {
public:
    explicit SseParser(std::size_t max_event) : m_lines(max_event + 16), m_max(max_event) {}

    // Adds bytes; each event they complete is appended to `out`. False once an event is larger
    // than the bound (nothing more is parsed then: the stream should end).
    bool feed(std::string_view bytes, std::vector<SseEvent>& out);
    // The end of the stream: an event whose blank line never came is given too.
    bool finish(std::vector<SseEvent>& out);

private:
    void take_line(std::string&& line, std::vector<SseEvent>& out);
    void dispatch(std::vector<SseEvent>& out);

    BoundedLineSplitter m_lines;
    std::size_t m_max;
    SseEvent m_event;
    bool m_has_data = false;
    bool m_first_line = true;
    bool m_too_large = false;
};

}  // namespace vantorelle
