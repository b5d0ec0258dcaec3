/*
 * Parses a call's argument text, words the errors that argument readers report, and collects
 * request headers under a byte budget. read_call_args judges the text as a whole. For a single
 * argument, invalid_type supplies the reason and invalid_args_message wraps it with the key and
 * command. CallHeaders stays refused once it has gone over budget, so a small header after a big
 * one is not let in.
 */
#include "framework/args.h"

#include <fmt/format.h>

namespace vantorelle::framework {

std::string describe_json_value(const json& value) {
    switch (value.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
        // Signed and unsigned storage are fetched separately, so a value above the int64 maximum
        // prints correctly; both are worded as integer.
        case json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
        case json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
        case json::value_t::number_float: return fmt::format("floating point `{}`", value.get<double>());
        case json::value_t::string: return "string " + dump_json(value);
        case json::value_t::array: return "sequence";
        case json::value_t::object: return "map";
        case json::value_t::binary: return "bytes";
        case json::value_t::discarded: return "nothing";
    }
    return "unknown";
}

std::string invalid_args_message(std::string_view key, std::string_view command, std::string_view why) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, why);
}

Result<json, std::string> read_call_args(std::string_view text, std::string_view command) {
    if (text.empty()) return json::object();
    auto args = parse_json_bounded(text, JsonLimits{kMaxCallArgsDepth});
    if (args) return std::move(args).value();
    const char* why = args.error() == JsonFault::too_deep ? "nested too deeply" : "not JSON";
    return Err{fmt::format("invalid args for command `{}`: the arguments are {}", command, why)};
}

bool CallHeaders::add(std::string_view name, std::string_view value) {
    if (m_too_large) return false;
    // A header that replaces an earlier value still counts in full: the total measures what
    // arrived, not what is stored. A total equal to the limit passes.
    m_bytes += name.size() + value.size();
    if (m_bytes > kMaxCallHeaderBytes) {
        m_too_large = true;
        // Drops the headers kept so far, so take() gives an empty map after an overrun, not a
        // partial set.
        m_headers.clear();
        return false;
    }
    std::string lower(name);
    for (auto& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    m_headers[std::move(lower)] = std::string(value);
    return true;
}

namespace detail {
std::string invalid_type(const json& value, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe_json_value(value), expected);
}
}  // namespace detail

}  // namespace vantorelle::framework
