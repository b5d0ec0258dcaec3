/*
 * Checks argument reading at two stages, read_call_args on raw text and read_arg on an Invocation
 * built in memory, and then the header collector. Errors are compared as whole strings, so
 * rewording a message in the framework means changing it here too. The depth cases probe
 * kMaxCallArgsDepth from both sides and add inputs a million levels deep, to show that the refusal
 * comes before any step that recurses per level.
 */
#include "framework/args.h"
#include "base/nested_json.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

namespace vantorelle::framework {
namespace {

// The command name set here is repeated in the expected messages of the ReadArg tests that use
// this helper.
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
    // Null and missing arrive at an empty optional by different routes: null through the
    // optional's ArgReader, missing through the is_optional branch of read_arg, which never calls
    // a reader.
    EXPECT_FALSE(read_arg<std::optional<std::string>>(call, "cursor").value().has_value());
    EXPECT_FALSE(read_arg<std::optional<std::string>>(call, "missing").value().has_value());
}

TEST(ReadArg, ErrorsNameTheArgumentTheCommandAndTheReason) {
    struct Case {
        json args;
        std::string expected;
    };
    const std::string prefix = "invalid args `url` for command `open_external`: ";
    // The array case fails before any key lookup, yet its message still names `url`, the key that
    // was asked for. The last case shows that keys are matched with their case.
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
    // -1 is stored signed and the two large values unsigned, so both range-check branches of the
    // integer reader run. 4294967295 is the largest u32 and 4294967296 is one past it. The text
    // "3" is not converted to a number, so it gives a type error, not a range error.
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
    // "nope" passes the string check and is turned down by channel_from; the number 1 is stopped
    // earlier, by the type check, and so gets the other wording.
    auto call = call_with({{"onBody", "nope"}, {"n", 1}});
    EXPECT_EQ(read_arg<Channel>(call, "onBody").error(),
              "invalid args `onBody` for command `open_external`: invalid channel reference");
    EXPECT_EQ(read_arg<Channel>(call, "n").error(),
              "invalid args `n` for command `open_external`: invalid type: integer `1`, expected a channel");
}


using vantorelle::test_support::nested_text;
using vantorelle::test_support::nested_value;

TEST(ReadCallArgs, TakesJsonAndRefusesWhatIsNoneOrTooDeepBeforeParsing) {
    struct Case {
        std::string name;
        std::string text;
        std::optional<std::string> error;  // none: read
    };
    const std::string prefix = "invalid args for command `notify_run`: ";
    // The wrapping object is a level of its own, so nested_text gets one less than the limit to
    // land exactly on it. The unclosed brackets are invalid JSON as well, but the expected error
    // is the depth one: the depth verdict has to come before the syntax verdict.
    const Case cases[] = {
        {"no text is no arguments", "", {}},
        {"an object", R"({"notice":{"kind":"done"}})", {}},
        {"as deep as arguments may be", R"({"a":)" + nested_text(kMaxCallArgsDepth - 1) + "}", {}},
        {"one level deeper", R"({"a":)" + nested_text(kMaxCallArgsDepth) + "}", prefix + "the arguments are nested too deeply"},
        {"a million levels", R"({"notice":)" + nested_text(1000000) + "}", prefix + "the arguments are nested too deeply"},
        {"a million open brackets, never closed", std::string(1000000, '{'), prefix + "the arguments are nested too deeply"},
        {"not JSON", "{nope", prefix + "the arguments are not JSON"},
        {"two values", "{} {}", prefix + "the arguments are not JSON"},
    };
    for (const auto& c : cases) {
        auto args = read_call_args(c.text, "notify_run");
        if (!c.error) {
            EXPECT_TRUE(args.ok()) << c.name << ": " << (args.ok() ? "" : args.error());
            continue;
        }
        ASSERT_FALSE(args.ok()) << c.name;
        EXPECT_EQ(args.error(), *c.error) << c.name;
    }
    // Pins the value and not just success: empty text must give an object, because read_arg
    // rejects args that are not a map, even for optional arguments.
    EXPECT_EQ(read_call_args("", "x").value(), json::object());
}

TEST(ReadArg, AJsonArgumentTooDeepToCopyIsRefused) {
    Invocation call;
    call.command = "notify_run";
    call.args = json::object();
    // Built directly as a value, since read_call_args would refuse text this deep. That leaves the
    // depth check in the json ArgReader as the one under test.
    call.args["deep"] = nested_value(1000000);
    // Depth is measured from the argument itself, so a value right at the limit fits although the
    // args object around it adds a level.
    call.args["fits"] = nested_value(kMaxCallArgsDepth);
    EXPECT_EQ(read_arg<json>(call, "deep").error(), "invalid args `deep` for command `notify_run`: nested too deeply");
    EXPECT_TRUE(read_arg<json>(call, "fits").ok());
}

TEST(CallHeaders, KeepsNamesInLowerCaseUpToTheLimit) {
    CallHeaders headers;
    EXPECT_TRUE(headers.add("X-Vantorelle-Root", "%2Ftmp"));
    // Differs from the first name in case alone, so it lands on the same key and its value wins.
    // Values are stored as received, with %2F left undecoded.
    EXPECT_TRUE(headers.add("x-vantorelle-root", "%2Fsrv"));
    auto kept = headers.take();
    EXPECT_EQ(kept, (std::map<std::string, std::string>{{"x-vantorelle-root", "%2Fsrv"}}));

    CallHeaders large;
    const std::string name = "x-vantorelle-path";
    // The name has 17 characters, so the value gets 65536 - 17 = 65519 and the total is exactly
    // the limit, which is still accepted. The one-character name added next, with an empty value,
    // makes it 65537 and tips it over.
    EXPECT_TRUE(large.add(name, std::string(kMaxCallHeaderBytes - name.size(), 'a')));
    EXPECT_FALSE(large.too_large());
    EXPECT_FALSE(large.add("x", ""));
    EXPECT_TRUE(large.too_large());
    EXPECT_FALSE(large.add("y", "1")) << "nothing is kept after the limit";
    EXPECT_TRUE(large.take().empty());
}

}  // namespace
}  // namespace vantorelle::framework
