/*
 * Reads typed values out of a request's JSON, by name with Fields and by position with Args. A
 * missing value and a null count as the same, and the optional readers answer them with an empty
 * result. A value of the wrong type becomes an invalid_input error that carries the field's name.
 * Lookups answer references, either into the JSON read or to a static null.
 */
#include "protocol/fields.h"

#include <fmt/format.h>

namespace vantorelle::runtime {

const json& Fields::empty() {
    static const json value = json::object();
    return value;
}

// A value that is no object has no members, so it gives null instead of failing. A found member is
// not copied: the reference holds only while `value` lives and stays unchanged.
const json& member(const json& value, const char* name) {
    static const json null_value = nullptr;
    if (!value.is_object()) return null_value;
    auto it = value.find(name);
    return it == value.end() ? null_value : *it;
}

const json& Fields::get(const char* name) const { return member(*m_value, name); }

RtResult<std::optional<std::string>> Fields::text(const char* name) const {
    const json& v = get(name);
    if (v.is_null()) return std::optional<std::string>();
    if (!v.is_string()) return Err{invalid_input(fmt::format("{} must be a text", name), name)};
    return std::optional<std::string>(v.get<std::string>());
}

RtResult<std::optional<bool>> Fields::boolean(const char* name) const {
    const json& v = get(name);
    if (v.is_null()) return std::optional<bool>();
    if (!v.is_boolean()) return Err{invalid_input(fmt::format("{} must be a boolean", name), name)};
    return std::optional<bool>(v.get<bool>());
}

RtResult<std::optional<int64_t>> Fields::integer(const char* name, int64_t min, int64_t max) const {
    const json& v = get(name);
    if (v.is_null()) return std::optional<int64_t>();
    // An unsigned number above INT64_MAX is refused before the conversion, which would turn 2^63
    // into a negative number that might pass the range check. A number with a fraction part, even
    // 5.0, is not an integer here.
    if (!v.is_number_integer() || (v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(INT64_MAX)))
        return Err{invalid_input(fmt::format("{} must be an integer", name), name)};
    int64_t n = v.get<int64_t>();
    if (n < min || n > max)
        return Err{invalid_input(fmt::format("{} must lie between {} and {}", name, min, max), name)};
    return std::optional<int64_t>(n);
}

RtResult<std::vector<std::string>> Fields::texts(const char* name) const {
    const json& v = get(name);
    std::vector<std::string> out;
    // Unlike the optional readers, a missing list reads as an empty one, so the caller cannot tell
    // them apart.
    if (v.is_null()) return out;
    if (!v.is_array()) return Err{invalid_input(fmt::format("{} must be a list of texts", name), name)};
    for (const json& item : v) {
        if (!item.is_string()) return Err{invalid_input(fmt::format("{} must be a list of texts", name), name)};
        out.push_back(item.get<std::string>());
    }
    return out;
}

RtResult<std::optional<int64_t>> Fields::cursor(const char* name) const {
    auto text = TRY(this->text(name));
    if (!text) return std::optional<int64_t>();
    // Digits only, and at most 18 of them: the largest, 999999999999999999, fits in an int64_t, so
    // std::stoll cannot throw for any text that gets past this.
    if (text->empty() || text->size() > 18 || text->find_first_not_of("0123456789") != std::string::npos)
        return Err{invalid_input("Unknown cursor", name)};
    return std::optional<int64_t>(std::stoll(*text));
}

const json& Args::at(size_t i) const {
    static const json null_value = nullptr;
    return m_args.is_array() && i < m_args.size() ? m_args[i] : null_value;
}

RtResult<std::string> Args::id(size_t i, const char* field, const char* what) const {
    const json& v = at(i);
    // A missing argument arrives as null from at() and is refused here too; an empty string
    // passes.
    if (!v.is_string()) return Err{invalid_input(fmt::format("{} is needed", what), field)};
    return v.get<std::string>();
}

}  // namespace vantorelle::runtime
