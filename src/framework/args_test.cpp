#include "framework/args.h"

#include <gtest/gtest.h>

namespace vantorelle::framework {
namespace {

Invocation call_with(json args) {
    Invocation call;
    call.command = "open_external";
    call.args = std::move(args);
    return call;
}

TEST(ReadArg, ReadsTypedValuesByKey) {
    auto call = call_with({{"url", "https://x"}, {"depth", 3}, {"overwrite", true}, {"cursor", nullptr}});
    EXPECT_EQ(read_arg<std::string>(call, "url").value(), "https://x");
    EXPECT_EQ(read_arg<std::uint32_t>(call, "depth").value(), 3u);
    EXPECT_TRUE(read_arg<bool>(call, "overwrite").value());
    EXPECT_FALSE(read_arg<std::optional<std::string>>(call, "cursor").value().has_value());
    EXPECT_FALSE(read_arg<std::optional<std::string>>(call, "missing").value().has_value());
}

TEST(ReadArg, ErrorsNameTheArgumentTheCommandAndTheReason) {
    struct Case {
        json args;
        std::string expected;
    };
    const std::string prefix = "invalid args `url` for command `open_external`: ";
    const Case cases[] = {
        {json::object(), prefix + "missing required key url"},
        {{{"url", 5}}, prefix + "invalid type: integer `5`, expected a string"},
        {{{"url", -2}}, prefix + "invalid type: integer `-2`, expected a string"},
        {{{"url", 1.5}}, prefix + "invalid type: floating point `1.5`, expected a string"},
        {{{"url", true}}, prefix + "invalid type: boolean `true`, expected a string"},
        {{{"url", nullptr}}, prefix + "invalid type: null, expected a string"},
        {{{"url", json::array()}}, prefix + "invalid type: sequence, expected a string"},
        {{{"url", json::object()}}, prefix + "invalid type: map, expected a string"},
        {json::array(), prefix + "invalid type: sequence, expected a map"},
        {{{"URL", "https://x"}}, prefix + "missing required key url"},
    };
    for (const auto& c : cases) {
        auto call = call_with(c.args);
        auto result = read_arg<std::string>(call, "url");
        ASSERT_FALSE(result.ok()) << c.args.dump();
        EXPECT_EQ(result.error(), c.expected);
    }
}

TEST(ReadArg, IntegersAreRangeChecked) {
    auto call = call_with({{"n", -1}, {"big", 4294967296ull}, {"ok", 4294967295ull}, {"text", "3"}});
    EXPECT_EQ(read_arg<std::uint32_t>(call, "n").error(),
              "invalid args `n` for command `open_external`: invalid value: integer `-1`, expected u32");
    EXPECT_EQ(read_arg<std::uint32_t>(call, "big").error(),
              "invalid args `big` for command `open_external`: invalid value: integer `4294967296`, expected u32");
    EXPECT_EQ(read_arg<std::uint32_t>(call, "ok").value(), 4294967295u);
    EXPECT_EQ(read_arg<std::int64_t>(call, "n").value(), -1);
    EXPECT_EQ(read_arg<std::uint16_t>(call, "text").error(),
              "invalid args `text` for command `open_external`: invalid type: string \"3\", expected u16");
}

TEST(ReadArg, ChannelsNeedTheChannelForm) {
    auto call = call_with({{"onBody", "nope"}, {"n", 1}});
    EXPECT_EQ(read_arg<Channel>(call, "onBody").error(),
              "invalid args `onBody` for command `open_external`: invalid channel reference");
    EXPECT_EQ(read_arg<Channel>(call, "n").error(),
              "invalid args `n` for command `open_external`: invalid type: integer `1`, expected a channel");
}

}  // namespace
}  // namespace vantorelle::framework
