#pragma once
// Reading one protocol line. A line is parsed only within the line's limits (length and depth);
// a line refused for either is still answered when its id can be found: the id is looked for by
// a scan of the line's top level that keeps no more than a few bytes, whatever the line holds,
// so it also works on a line too long to keep (`TopLevelIdScan` is fed it as it streams past).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/json.h"
#include "protocol/limits.h"

namespace vantorelle::runtime {

// The largest id a refused line is answered under: the page's ids count up from 1, and every
// integer up to here is exact as a JavaScript number.
inline constexpr std::int64_t kMaxEchoedId = 999'999'999'999'999;

enum class LineFault { TooLong, TooDeep };

// Finds the member "id" of a line that is a JSON object, at its top level only, without parsing
// the rest: nested values and strings are skipped byte by byte. The id counts only when it is a
// plain non-negative integer (digits only, no sign, fraction or exponent) up to kMaxEchoedId;
// when the line names "id" more than once, the last one counts, as in parsing.
class TopLevelIdScan {
public:
    void feed(std::string_view bytes);
    // The id to answer under, once the whole line has been fed; none when it cannot be read.
    std::optional<std::int64_t> id() const;

private:
    enum class Phase { Start, Key, InKey, Colon, Value, InNumber, InString, Nested, Comma, End, Invalid };
    void step(char c);
    void end_value();

    Phase m_phase = Phase::Start;
    std::size_t m_depth = 0;  // inside a nested value: how deep
    bool m_escaped = false;
    bool m_nested_string = false;  // inside a string of a nested value
    char m_key[3] = {};
    std::size_t m_key_length = 0;  // bytes of the key so far (only the first three are kept)
    bool m_key_escaped = false;    // an escape in the key: not read as "id"
    bool m_value_is_id = false;
    std::int64_t m_number = 0;
    std::size_t m_digits = 0;
    bool m_number_ok = true;
    std::optional<std::int64_t> m_id;
};

struct ProtocolLine {
    json message;                          // the parsed line, when it was not refused
    std::optional<LineFault> fault;        // why the line was refused
    std::optional<std::int64_t> answer_id;  // with a fault: the id to answer it under, if any
};

// One line as the runtime reads it: parsed when it is within kMaxLine and kMaxLineDepth (the
// message is then whatever the text holds, a discarded value for text that is not JSON), else
// refused with its fault and the id its top level names. Linear in the line, no recursion.
ProtocolLine read_protocol_line(std::string_view line);

// The error a refused line is answered with, {name, message, code, ...}.
json refused_line_error(LineFault fault);

}  // namespace vantorelle::runtime
