#pragma once
// For tests: JSON nested `depth` arrays deep, as text and as a value, built without recursion
// (nlohmann destroys values without recursion too), for the checks that refuse deep input.

#include "base/json.h"

#include <cstddef>
#include <string>

namespace vantorelle::test_support {

inline std::string nested_text(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

inline json nested_value(std::size_t depth) {
    json value = json::array();
    for (std::size_t i = 1; i < depth; ++i) {
        json outer = json::array();
        outer.push_back(std::move(value));
        value = std::move(outer);
    }
    return value;
}

}  // namespace vantorelle::test_support
