/*
 * Parses one line within the limits and, when it is refused, finds the id to answer under.
 * TopLevelIdScan is a state machine fed one byte at a time: a key decides whether the value after
 * it is the id, and end_value() settles that when the value closes. Its whole state is in its
 * members, so read_protocol_line can give it a full line and a streaming reader can give it pieces
 * cut anywhere.
 */
#include "protocol/line_reader.h"

#include <fmt/format.h>

#include "protocol/errors.h"

namespace vantorelle::runtime {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
// The digits of kMaxEchoedId.
constexpr std::size_t kMaxIdDigits = 15;

}  // namespace

void TopLevelIdScan::feed(std::string_view bytes) {
    // Invalid is final: no later byte leads out of it, so the rest of the line need not be looked
    // at.
    if (m_phase == Phase::Invalid) return;
    for (char c : bytes) {
        step(c);
        if (m_phase == Phase::Invalid) return;
    }
}

std::optional<std::int64_t> TopLevelIdScan::id() const {
    // Only a top level seen whole, an object closed and nothing after it, names its id.
    if (m_phase != Phase::End) return std::nullopt;
    return m_id;
}

void TopLevelIdScan::end_value() {
    // Runs at the close of every top-level value, but only a value under "id" may change the
    // result. {"id":5,"id":"x"} ends with no id, since the last one counts.
    if (!m_value_is_id) return;
    if (m_number_ok && m_digits > 0 && m_number <= kMaxEchoedId)
        m_id = m_number;
    else
        m_id.reset();  // an id this scan cannot echo: none, even where an earlier one was readable
}

void TopLevelIdScan::step(char c) {
    switch (m_phase) {
        case Phase::Start:
            if (is_space(c)) return;
            m_phase = c == '{' ? Phase::Key : Phase::Invalid;
            return;
        case Phase::Key:
            if (is_space(c)) return;
            if (c == '}') {
                m_phase = Phase::End;
            } else if (c == '"') {
                m_phase = Phase::InKey;
                m_key_length = 0;
                m_key_escaped = false;
                m_escaped = false;
            } else {
                m_phase = Phase::Invalid;
            }
            return;
        case Phase::InKey:
            if (m_escaped) {
                m_escaped = false;
                return;
            }
            if (c == '\\') {
                // A name written with escapes is not read as "id".
                m_escaped = true;
                m_key_escaped = true;
                return;
            }
            if (c == '"') {
                m_phase = Phase::Colon;
                return;
            }
            // The length stops at 4, one more than the bytes kept. That is enough to tell a
            // two-byte key from a longer one: "identity" is counted as 4 and does not match.
            if (m_key_length < sizeof m_key) m_key[m_key_length] = c;
            if (m_key_length < sizeof m_key + 1) ++m_key_length;
            return;
        case Phase::Colon:
            if (is_space(c)) return;
            if (c != ':') {
                m_phase = Phase::Invalid;
                return;
            }
            m_phase = Phase::Value;
            // Number state is reset for every value, so digits of an earlier member cannot leak
            // into this one.
            m_value_is_id = !m_key_escaped && m_key_length == 2 && m_key[0] == 'i' && m_key[1] == 'd';
            m_number = 0;
            m_digits = 0;
            m_number_ok = true;
            return;
        case Phase::Value:
            if (is_space(c)) return;
            if (c == '"') {
                m_phase = Phase::InString;
                m_escaped = false;
                // A quoted id such as "5" is not a number, so end_value() will clear the id.
                m_number_ok = false;
            } else if (c == '{' || c == '[') {
                m_phase = Phase::Nested;
                // The opening bracket counts as the first level, so the value ends when the depth
                // is back at 0.
                m_depth = 1;
                m_nested_string = false;
                m_escaped = false;
                m_number_ok = false;
            } else if (c == ',' || c == '}' || c == ']' || c == ':') {
                m_phase = Phase::Invalid;
            } else {
                // A number or a literal (true, false, null): read to its end below.
                m_phase = Phase::InNumber;
                // This byte already belongs to the value, as the 4 of 42 does, so it is handled
                // again in the new phase.
                step(c);
            }
            return;
        case Phase::InNumber:
            // A number has no closing mark of its own: the byte that ends it also acts as the
            // separator, so the next phase is chosen from it at once.
            if (c == ',' || c == '}' || is_space(c)) {
                end_value();
                m_phase = c == ',' ? Phase::Key : c == '}' ? Phase::End : Phase::Comma;
                return;
            }
            if (!m_value_is_id || !m_number_ok) return;
            // A lone 0 is accepted, but in 07 the second digit is refused. Stopping at 15 digits
            // keeps m_number within kMaxEchoedId and far from overflow.
            if (!is_digit(c) || m_digits >= kMaxIdDigits || (m_digits == 1 && m_number == 0)) {
                m_number_ok = false;  // a sign, a fraction, an exponent, a leading zero, too many digits
                return;
            }
            m_number = m_number * 10 + (c - '0');
            ++m_digits;
            return;
        case Phase::InString:
            if (m_escaped) {
                m_escaped = false;
            } else if (c == '\\') {
                m_escaped = true;
            } else if (c == '"') {
                end_value();
                m_phase = Phase::Comma;
            }
            return;
        case Phase::Nested:
            // Brackets inside strings do not count: in {"a":["]"]} the first "]" must not close
            // the list.
            if (m_nested_string) {
                if (m_escaped)
                    m_escaped = false;
                else if (c == '\\')
                    m_escaped = true;
                else if (c == '"')
                    m_nested_string = false;
                return;
            }
            if (c == '"') {
                m_nested_string = true;
            } else if (c == '{' || c == '[') {
                ++m_depth;
            } else if (c == '}' || c == ']') {
                if (--m_depth == 0) {
                    end_value();
                    m_phase = Phase::Comma;
                }
            }
            return;
        case Phase::Comma:
            if (is_space(c)) return;
            m_phase = c == ',' ? Phase::Key : c == '}' ? Phase::End : Phase::Invalid;
            return;
        case Phase::End:
            // A second value after the object makes the line invalid, and the id already read is
            // no longer given.
            if (!is_space(c)) m_phase = Phase::Invalid;
            return;
        case Phase::Invalid: return;
    }
}

ProtocolLine read_protocol_line(std::string_view line) {
    ProtocolLine out;
    auto parsed = parse_json_bounded(line, JsonLimits{kMaxLineDepth, kMaxLine});
    if (parsed) {
        out.message = std::move(parsed).value();
        return out;
    }
    switch (parsed.error()) {
        // Text that is not JSON is no fault here: the caller gets a discarded value, with neither
        // fault nor answer id.
        case JsonFault::not_json: out.message = json(json::value_t::discarded); return out;
        case JsonFault::too_deep: out.fault = LineFault::TooDeep; break;
        case JsonFault::too_long: out.fault = LineFault::TooLong; break;
    }
    TopLevelIdScan scan;
    // The parse left nothing to take an id from, so the line is gone through a second time.
    scan.feed(line);
    out.answer_id = scan.id();
    return out;
}

json refused_line_error(LineFault fault) {
    RtError e;
    switch (fault) {
        case LineFault::TooLong:
            // The shift turns bytes into MiB: 16 * 1024 * 1024 >> 20 is 16. The code set next
            // replaces the one from invalid_input, so the two refusals can be told apart.
            e = invalid_input(fmt::format("The message is longer than the {} MiB a line may hold", kMaxLine >> 20));
            e.code = "message_too_large";
            break;
        case LineFault::TooDeep:
            e = invalid_input(fmt::format("The message nests deeper than the {} levels a line may hold", kMaxLineDepth));
            e.code = "message_too_deep";
            break;
    }
    return e.to_json();
}

}  // namespace vantorelle::runtime
