/*
 * Assembles server-sent events from lines that m_lines cuts out of the incoming bytes. take_line
 * collects fields in m_event, and dispatch hands the event over at a blank line or at the end of
 * the stream. An oversized line or event sets m_too_large for good, after which feed and finish
 * return false.
 */
#include "base/sse.h"

namespace vantorelle {

bool SseParser::feed(std::string_view bytes, std::vector<SseEvent>& out) {
    if (m_too_large) return false;
    // Once a line is dropped as too large, nothing after it is read: not even the blank line that
    // would give its event without it.
    m_lines.feed(
        bytes,
        [&](std::string&& line) {
            if (m_too_large) return false;
            take_line(std::move(line), out);
            return !m_too_large;
        },
        [&] { m_too_large = true; });
    return !m_too_large;
}

bool SseParser::finish(std::vector<SseEvent>& out) {
    if (m_too_large) return false;
    m_lines.finish([&](std::string&& line) {
        take_line(std::move(line), out);
        return !m_too_large;
    },
                   [&] { m_too_large = true; });
    if (m_too_large) return false;
    dispatch(out);
    return true;
}

void SseParser::take_line(std::string&& line, std::vector<SseEvent>& out) {
    if (m_first_line) {
        m_first_line = false;
        // Left in place, the mark would become part of the first field name, which would then
        // match nothing.
        if (line.starts_with("\xEF\xBB\xBF")) line.erase(0, 3);
    }
    if (line.empty()) return dispatch(out);
    if (line.front() == ':') return;
    std::string_view field = line;
    std::string_view value;
    if (auto colon = field.find(':'); colon != std::string_view::npos) {
        value = field.substr(colon + 1);
        field = field.substr(0, colon);
        if (value.starts_with(' ')) value.remove_prefix(1);
    }
    if (field == "data") {
        // Counts the joining newline too: with a bound of 10, "12345" and "6789" fit (5+1+4),
        // while "12345" and "67890" make 11.
        if (m_event.data.size() + (m_has_data ? 1 : 0) + value.size() > m_max) {
            m_too_large = true;
            return;
        }
        if (m_has_data) m_event.data += '\n';
        m_event.data += value;
        m_has_data = true;
    } else if (field == "event") {
        m_event.type = value;
    } else if (field == "id") {
        // An id holding a NUL is ignored and an earlier one in the same event stays.
        if (value.find('\0') == std::string_view::npos) m_event.id = value;
    }
}

void SseParser::dispatch(std::vector<SseEvent>& out) {
    if (m_has_data) out.push_back(std::move(m_event));
    // Also clears type and id, so neither carries over to the next event.
    m_event = SseEvent{};
    m_has_data = false;
}

}  // namespace vantorelle
