#pragma once
// JSON conventions: nlohmann::json (members in name order) for values the host builds,
// nlohmann::ordered_json for records that keep their declared order. Every dump goes through
// dump_json so that text which is not valid UTF-8 (a path, a parser message) never throws.

#include "base/result.h"

#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace vantorelle {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

template <class J>
std::string dump_json(const J& value, int indent = -1) {
    return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

// How deep any JSON text from outside a process (a page's arguments, a protocol line, a peer's
// answer, a file the program reads) may nest. nlohmann's copy and dump recurse once per level,
// so deeper text is refused before it is parsed. A writer whose output a reader parses again
// stays a few levels below this, so that the reader's envelope still fits.
inline constexpr std::size_t kMaxJsonDepth = 512;

// Whether JSON text nests arrays and objects no deeper than `limit`, counted without parsing
// (brackets inside strings do not count), so over-deep input is refused before a parser or a
// printer recurses into it. Linear in the text, no recursion.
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

// Whether a parsed value nests no deeper than `limit` (a scalar is depth 0, `[]` depth 1);
// iterative, so it is safe on any value. Writers check what they build with it, so that they
// never write what their readers would refuse.
inline bool json_depth_within(const json& value, std::size_t limit) {
    struct Frame {
        const json* node;
        std::size_t depth;
    };
    std::vector<Frame> stack{{&value, 0}};
    while (!stack.empty()) {
        Frame f = stack.back();
        stack.pop_back();
        if (!f.node->is_structured()) continue;
        if (f.depth + 1 > limit) return false;
        for (const json& child : *f.node) stack.push_back({&child, f.depth + 1});
    }
    return true;
}

enum class JsonFault { not_json, too_deep, too_long };

inline const char* describe(JsonFault fault) {
    switch (fault) {
        case JsonFault::not_json: return "not valid JSON";
        case JsonFault::too_deep: return "JSON nested too deeply";
        case JsonFault::too_long: return "JSON text too long";
    }
    return "not valid JSON";
}

struct JsonLimits {
    std::size_t depth = kMaxJsonDepth;
    std::size_t bytes = std::numeric_limits<std::size_t>::max();
};

// Whether text holds a NUL byte, which JSON text never does (inside strings it is written
// "\u0000"). nlohmann's reader takes a NUL for the end of its input, so "1\0{...}" would read as
// 1: text with one is refused as not JSON before it is parsed.
inline bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// The one way outside JSON text becomes a value: length and depth are checked first, then the
// text is parsed without throwing.
inline Result<json, JsonFault> parse_json_bounded(std::string_view text, JsonLimits limits = {}) {
    if (text.size() > limits.bytes) return Err{JsonFault::too_long};
    if (!json_nesting_within(text, limits.depth)) return Err{JsonFault::too_deep};
    if (holds_nul(text)) return Err{JsonFault::not_json};
    json value = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return Err{JsonFault::not_json};
    return value;
}

// Parses text without throwing; a discarded value means the text was not JSON or nested deeper
// than kMaxJsonDepth. Callers that must say which use parse_json_bounded.
inline json parse_json(std::string_view text) {
    if (!json_nesting_within(text, kMaxJsonDepth) || holds_nul(text)) return json(json::value_t::discarded);
    return json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
}

}  // namespace vantorelle
