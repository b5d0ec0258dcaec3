#include "base/text.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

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

}  // namespace
}  // namespace vantorelle
