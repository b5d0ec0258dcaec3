/*
 * Checks the limits that guard JSON parsing: nesting depth, text length and NUL bytes. Text is
 * built or written out, passed through the depth counters and both parse functions, and the
 * refusal reason is compared where one is given. The last test holds the text counter and the
 * value counter to the same answer.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <string>

namespace vantorelle {
namespace {

// nested(2) is "[[]]"; a depth of 0 gives empty text, which is not JSON.
std::string nested(std::size_t depth, char open = '[', char close = ']') {
    return std::string(depth, open) + std::string(depth, close);
}

TEST(JsonBounds, DepthIsCountedOutsideStringsOnly) {
    struct Case {
        std::string text;
        std::size_t limit;
        bool within;
    };
    // An escaped quote must not end the string, or the brackets after it would count. After an
    // escaped backslash the quote does end it, so the brackets in the last two rows reach depth 3.
    const Case cases[] = {
        {"1", 0, true},
        {"[]", 0, false},
        {"[]", 1, true},
        {R"({"a":[{"b":[]}]})", 4, true},
        {R"({"a":[{"b":[]}]})", 3, false},
        {R"(["[[[[", "\"[[[["])", 1, true},
        {R"(["\\", [[]]])", 3, true},
        {R"(["\\", [[]]])", 2, false},
    };
    for (const Case& c : cases) EXPECT_EQ(json_nesting_within(c.text, c.limit), c.within) << c.text;
}

TEST(JsonBounds, ParseRefusesTextTooDeepOrTooLongBeforeParsing) {
    // A million levels: nlohmann's copy and dump would recurse once per level.
    const std::string deep = nested(1'000'000);
    EXPECT_TRUE(parse_json(deep).is_discarded());
    auto refused = parse_json_bounded(deep);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), JsonFault::too_deep);

    // The bound is inclusive: 512 levels parse and 513 are refused.
    EXPECT_TRUE(parse_json(nested(kMaxJsonDepth, '[', ']')).is_array());
    EXPECT_TRUE(parse_json(nested(kMaxJsonDepth + 1)).is_discarded());

    // The text is 7 bytes long, one over the limit.
    auto too_long = parse_json_bounded(R"({"a":1})", JsonLimits{.bytes = 6});
    ASSERT_FALSE(too_long.ok());
    EXPECT_EQ(too_long.error(), JsonFault::too_long);

    auto not_json = parse_json_bounded("{");
    ASSERT_FALSE(not_json.ok());
    EXPECT_EQ(not_json.error(), JsonFault::not_json);
    EXPECT_STREQ(describe(JsonFault::too_deep), "JSON nested too deeply");

    // An object holding an array is two levels, just what this limit allows.
    auto ok = parse_json_bounded(R"({"a":[1,2]})", JsonLimits{.depth = 2});
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(ok->at("a").size(), 2u);
}

TEST(JsonBounds, TextHoldingANulByteIsNotJson) {
    // The reader stops at a NUL: each of these read as the value before it, the rest unread.
    using namespace std::string_literals;
    for (const std::string& text : {"744073709\0{\"a\":[1,2]"s, "{\"id\":4}\0garbage"s, "\0"s, "[1,\0 2]"s}) {
        auto refused = parse_json_bounded(text);
        // The message is built only on failure, which here means that there is a value to dump.
        ASSERT_FALSE(refused.ok()) << dump_json(*refused);
        EXPECT_EQ(refused.error(), JsonFault::not_json);
        EXPECT_TRUE(parse_json(text).is_discarded());
    }
    // Written as JSON writes it, a NUL in a string is text like any other.
    auto escaped = parse_json_bounded(R"(["a\u0000b"])");
    ASSERT_TRUE(escaped.ok());
    EXPECT_EQ(escaped->at(0).get<std::string>(), "a\0b"s);
}

TEST(JsonBounds, DepthOfAParsedValueAgreesWithTheTextCheck) {
    for (std::size_t depth : {0u, 1u, 5u, 300u}) {
        // A scalar stands for depth 0.
        const std::string text = depth == 0 ? "7" : nested(depth);
        const json value = parse_json(text);
        ASSERT_FALSE(value.is_discarded());
        EXPECT_TRUE(json_depth_within(value, depth));
        // With a depth of 0, subtracting one would wrap to the largest size.
        if (depth > 0) {
            EXPECT_FALSE(json_depth_within(value, depth - 1));
        }
        EXPECT_EQ(json_nesting_within(text, depth), json_depth_within(value, depth));
    }
}

}  // namespace
}  // namespace vantorelle
