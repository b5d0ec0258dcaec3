#pragma once
// Typed reading of call arguments. A call's `args` is a positional list; options are objects
// whose members are read by name, each with its type checked once, so a method's parse function
// gives a typed record or the InvalidInputError naming the field.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/errors.h"
#include "base/json.h"

namespace vantorelle::runtime {

// The members of an options object; a missing or non-object value reads as empty.
class Fields {
public:
    explicit Fields(const json& value) : m_value(value.is_object() ? &value : &empty()) {}
    // Fields refer to the value they read: never to a temporary.
    explicit Fields(json&&) = delete;

    bool has(const char* name) const { return m_value->contains(name) && !(*m_value)[name].is_null(); }
    // The member, or null when absent.
    const json& get(const char* name) const;

    RtResult<std::optional<std::string>> text(const char* name) const;
    RtResult<std::optional<bool>> boolean(const char* name) const;
    RtResult<std::optional<int64_t>> integer(const char* name, int64_t min = INT64_MIN, int64_t max = INT64_MAX) const;
    RtResult<std::vector<std::string>> texts(const char* name) const;
    // A cursor: a text of decimal digits (an offset or a sequence number).
    RtResult<std::optional<int64_t>> cursor(const char* name) const;

private:
    static const json& empty();
    const json* m_value;
};

// The member `name` of `value`, or null when it is not an object or has no such member.
const json& member(const json& value, const char* name);

// The positional arguments of a call.
class Args {
public:
    explicit Args(const json& args) : m_args(args) {}

    const json& at(size_t i) const;
    Fields options(size_t i) const { return Fields(at(i)); }
    // A required id text at `i`; `field` names it in the error ("threadId", "runId", ...).
    RtResult<std::string> id(size_t i, const char* field, const char* what) const;

private:
    const json& m_args;
};

}  // namespace vantorelle::runtime
