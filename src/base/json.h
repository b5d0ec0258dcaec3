#pragma once
// JSON conventions: nlohmann::json (members in name order) for values the host builds,
// nlohmann::ordered_json for records that keep their declared order. Every dump goes through
// dump_json so that text which is not valid UTF-8 (a path, a parser message) never throws.

#include <nlohmann/json.hpp>
#include <string>

namespace vantorelle {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

template <class J>
std::string dump_json(const J& value, int indent = -1) {
    return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Parses text without throwing; a discarded value means the text was not JSON.
inline json parse_json(std::string_view text) {
    return json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
}

// Whether JSON text nests arrays and objects no deeper than `limit`, counted without parsing
// (brackets inside strings do not count), so over-deep input is refused before a parser or a
// printer recurses into it.
inline bool json_nesting_within(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') in_string = true;
        else if (c == '[' || c == '{') {
            if (++depth > limit) return false;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return true;
}

}  // namespace vantorelle
