#pragma once
// Reading a command's arguments from its JSON object by camelCase key. A missing or ill-typed
// argument gives the framework's message "invalid args `{key}` for command `{command}`: {why}".

#include "framework/ipc.h"
#include "base/result.h"

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace vantorelle::framework {

// Describes a JSON value the way the argument errors name it: string "x", integer `5`, map, ...
std::string describe_json_value(const json& value);

std::string invalid_args_message(std::string_view key, std::string_view command, std::string_view why);

// How deep a call's JSON arguments may nest. Argument readers copy and print values by
// recursion, so deeper arguments are refused before they are parsed.
inline constexpr std::size_t kMaxCallArgsDepth = kMaxJsonDepth;

// A call's JSON argument text as the bridge received it: an empty text is no arguments (an
// empty object). Text that nests too deeply or is no JSON gives the call's rejection,
// "invalid args for command `{command}`: the arguments are ...".
Result<json, std::string> read_call_args(std::string_view text, std::string_view command);

// What the request headers of a call (those of a raw-bytes body: the upload's root and path)
// may come to, names and values together.
inline constexpr std::size_t kMaxCallHeaderBytes = 64 * 1024;

// Collects a call's request headers, names in lower case (a later value of a name replaces an
// earlier one). Refuses, before keeping more, once they pass kMaxCallHeaderBytes.
class CallHeaders {
public:
    // False once the headers, this one included, are over the limit (nothing more is kept).
    bool add(std::string_view name, std::string_view value);
    bool too_large() const { return m_too_large; }
    std::map<std::string, std::string> take() { return std::move(m_headers); }

private:
    std::map<std::string, std::string> m_headers;
    std::size_t m_bytes = 0;
    bool m_too_large = false;
};

namespace detail {

std::string invalid_type(const json& value, std::string_view expected);

template <class T>
struct ArgReader;

template <>
struct ArgReader<std::string> {
    static Result<std::string, std::string> read(const Invocation&, const json& v) {
        if (!v.is_string()) return Err{invalid_type(v, "a string")};
        return v.get<std::string>();
    }
};

template <>
struct ArgReader<bool> {
    static Result<bool, std::string> read(const Invocation&, const json& v) {
        if (!v.is_boolean()) return Err{invalid_type(v, "a boolean")};
        return v.get<bool>();
    }
};

template <>
struct ArgReader<double> {
    static Result<double, std::string> read(const Invocation&, const json& v) {
        if (!v.is_number()) return Err{invalid_type(v, "f64")};
        return v.get<double>();
    }
};

template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
struct ArgReader<T> {
    static constexpr const char* name() {
        if constexpr (std::is_signed_v<T>) {
            return sizeof(T) == 8 ? "i64" : sizeof(T) == 4 ? "i32" : sizeof(T) == 2 ? "i16" : "i8";
        } else {
            return sizeof(T) == 8 ? "u64" : sizeof(T) == 4 ? "u32" : sizeof(T) == 2 ? "u16" : "u8";
        }
    }
    static Result<T, std::string> read(const Invocation&, const json& v) {
        if (v.is_number_unsigned()) {
            auto n = v.get<std::uint64_t>();
            if (n > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
                return Err{"invalid value: " + describe_json_value(v) + ", expected " + name()};
            return static_cast<T>(n);
        }
        if (v.is_number_integer()) {
            auto n = v.get<std::int64_t>();
            if (n < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
                (n > 0 && static_cast<std::uint64_t>(n) > static_cast<std::uint64_t>(std::numeric_limits<T>::max())))
                return Err{"invalid value: " + describe_json_value(v) + ", expected " + name()};
            return static_cast<T>(n);
        }
        return Err{invalid_type(v, name())};
    }
};

template <>
struct ArgReader<json> {
    // The copy recurses once per level: a value deeper than arguments may be is refused first.
    static Result<json, std::string> read(const Invocation&, const json& v) {
        if (!json_depth_within(v, kMaxCallArgsDepth)) return Err{std::string("nested too deeply")};
        return v;
    }
};

template <>
struct ArgReader<Channel> {
    static Result<Channel, std::string> read(const Invocation& call, const json& v) {
        if (!v.is_string()) return Err{invalid_type(v, "a channel")};
        auto channel = call.channel_from(v.get_ref<const std::string&>());
        if (!channel) return Err{std::string("invalid channel reference")};
        return *channel;
    }
};

template <class T>
struct ArgReader<std::optional<T>> {
    static Result<std::optional<T>, std::string> read(const Invocation& call, const json& v) {
        if (v.is_null()) return std::optional<T>{};
        auto inner = ArgReader<T>::read(call, v);
        if (!inner) return Err{std::move(inner).error()};
        return std::optional<T>{std::move(inner).value()};
    }
};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

}  // namespace detail

// Reads one argument. Optional arguments may be missing or null.
template <class T>
Result<T, std::string> read_arg(const Invocation& call, std::string_view key) {
    auto fail = [&](std::string why) { return Err{invalid_args_message(key, call.command, why)}; };
    if (!call.args.is_object()) return fail(detail::invalid_type(call.args, "a map"));
    auto it = call.args.find(key);
    if (it == call.args.end()) {
        if constexpr (detail::is_optional<T>::value) return T{};
        return fail("missing required key " + std::string(key));
    }
    auto value = detail::ArgReader<T>::read(call, *it);
    if (!value) return fail(std::move(value).error());
    return std::move(value).value();
}

}  // namespace vantorelle::framework
