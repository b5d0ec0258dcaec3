// The shared guard of outside JSON: no text passes it that the parser makes into a value deeper
// than the limit, text the guard refuses is never parsed, and what is parsed prints and reads back
// as the same value.

#include <string_view>
#include <vector>

#include "base/json.h"
#include "fuzz_check.h"

using namespace vantorelle;

namespace {

// The depth of a parsed value (a scalar 0, `[]` 1), without recursion.
std::size_t depth_of(const json& value) {
    struct Frame {
        const json* node;
        std::size_t depth;
    };
    std::vector<Frame> stack{{&value, 0}};
    std::size_t deepest = 0;
    while (!stack.empty()) {
        Frame f = stack.back();
        stack.pop_back();
        if (!f.node->is_structured()) continue;
        deepest = std::max(deepest, f.depth + 1);
        for (const json& child : *f.node) stack.push_back({&child, f.depth + 1});
    }
    return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input input(data, size);
    const std::size_t limit = input.in_range(0, 600);
    const std::string_view text = input.rest();

    auto parsed = parse_json_bounded(text, JsonLimits{limit});
    if (!json_nesting_within(text, limit)) {
        FUZZ_CHECK(!parsed && parsed.error() == JsonFault::too_deep);
        return 0;
    }
    if (!parsed) {
        FUZZ_CHECK(parsed.error() == JsonFault::not_json);
        return 0;
    }
    const json& value = parsed.value();
    const std::size_t depth = depth_of(value);
    FUZZ_CHECK(depth <= limit);
    FUZZ_CHECK(json_depth_within(value, depth));
    FUZZ_CHECK(depth == 0 || !json_depth_within(value, depth - 1));
    // The count without parsing never says less than the value holds (it can say more: of a name
    // given twice, the value keeps the last member).
    FUZZ_CHECK(json_nesting_within(text, limit));

    // What is written reads back as the same value, within the same limit.
    const std::string written = dump_json(value);
    auto again = parse_json_bounded(written, JsonLimits{limit});
    FUZZ_CHECK(again.ok());
    FUZZ_CHECK(again.value() == value);
    return 0;
}
