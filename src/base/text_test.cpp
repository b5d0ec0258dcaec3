#include "base/text.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace vantorelle {
namespace {

TEST(Utf8, LossyConversionReplacesEachBadSequence) {
    const std::pair<std::string, std::string> table[] = {
        {"plain", "plain"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
        {"a\xff" "b", "a\xef\xbf\xbd" "b"},
        {"\xc3", "\xef\xbf\xbd"},                               // truncated at the end
        {"\xe2\x82" "x", "\xef\xbf\xbd" "x"},                   // truncated three-byte form
        {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},               // overlong
        {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate
        {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
    };
    for (const auto& [in, out] : table) {
        EXPECT_EQ(lossy_utf8(in), out);
        EXPECT_EQ(is_valid_utf8(in), in == out);
    }
}

TEST(WhiteSpace, WordsSplitAtAnyUnicodeWhiteSpace) {
    using Words = std::vector<std::string>;
    const std::pair<std::string, Words> table[] = {
        {"", {}},
        {" \t\n\v\f\r ", {}},
        {"browser --flag", {"browser", "--flag"}},
        {"  browser   --flag  ", {"browser", "--flag"}},
        {"browser\u00A0--flag", {"browser", "--flag"}},           // no-break space
        {"browser\u3000--flag\u2028x", {"browser", "--flag", "x"}},  // ideographic space, line separator
        {"\u0085\u1680a\u2000\u200Ab\u202F\u205F\u2029", {"a", "b"}},
        {"caf\u00E9 \u00E0", {"caf\u00E9", "\u00E0"}},             // letters beside spaces stay whole
        {"a\u200Bb", {"a\u200Bb"}},                                // zero width space is not white space
        {"a\xff b\xc2", {"a\xff", "b\xc2"}},                       // bytes that are not UTF-8 stay in their word
        {"\xc2\xa0x", {"x"}},
    };
    for (const auto& [text, words] : table) EXPECT_EQ(split_at_white_space(text), words) << text;
}

}  // namespace
}  // namespace vantorelle
