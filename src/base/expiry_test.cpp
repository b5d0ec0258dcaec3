/*
 * Runs both overloads of expiry_after over tables of clock, lifetime and expected expiry, whole
 * seconds first and doubles second. The rows crowd the edges where the multiplication, the
 * addition or the conversion from double would overflow.
 */
#include "base/expiry.h"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace vantorelle {
namespace {

constexpr std::uint64_t kNow = 1'700'000'000'000;
// Written out instead of taken from kLatestExpiryMs, so the tests also pin that constant's value.
constexpr std::uint64_t kLatest = 9'223'372'036'854'775'807;

TEST(Expiry, WholeSecondsNeverOverflow) {
    struct Case {
        std::string name;
        std::uint64_t now;
        std::uint64_t seconds;
        std::uint64_t expires;
    };
    // In the wrapping row, seconds times 1000 is 384 more than 2^64, so an unchecked product would
    // expire 384 ms after now.
    const Case cases[] = {
        {"an hour", kNow, 3600, kNow + 3'600'000},
        {"none", kNow, 0, kNow},
        {"as many as fit from zero", 0, kLatest / 1000, kLatest / 1000 * 1000},
        {"one more than fit", 0, kLatest / 1000 + 1, kLatest},
        {"wrapping when multiplied", kNow, 18'446'744'073'709'552, kLatest},
        {"the largest", kNow, std::numeric_limits<std::uint64_t>::max(), kLatest},
        {"exactly to the end", kLatest - 1000, 1, kLatest},
        {"a clock past the end", std::numeric_limits<std::uint64_t>::max(), 0, kLatest},
    };
    for (const auto& c : cases) EXPECT_EQ(expiry_after(c.now, c.seconds), c.expires) << c.name;
}

TEST(Expiry, JsonNumbersOfSecondsNeverOverflow) {
    struct Case {
        std::string name;
        std::uint64_t now;
        double seconds;
        std::uint64_t expires;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // 9.2233720368e15 seconds is still below 2^63 in milliseconds and converts, but less than a
    // day of range is left above it, so adding kNow has to clamp.
    const Case cases[] = {
        {"an hour", kNow, 3600.0, kNow + 3'600'000},
        {"to the millisecond", kNow, 1.5, kNow + 1500},
        {"negative: now", kNow, -1.0, kNow},
        {"hugely negative: now", kNow, -1e300, kNow},
        {"minus infinity: now", kNow, -inf, kNow},
        {"not a number: now", kNow, std::nan(""), kNow},
        {"huge", kNow, 1e300, kLatest},
        {"infinite", kNow, inf, kLatest},
        {"2^63 milliseconds", 0, 9223372036854775.808, kLatest},
        {"past the end only after now", kNow, 9.2233720368e15, kLatest},
        {"a clock past the end", std::numeric_limits<std::uint64_t>::max(), -5.0, kLatest},
    };
    for (const auto& c : cases) EXPECT_EQ(expiry_after(c.now, c.seconds), c.expires) << c.name;
}

}  // namespace
}  // namespace vantorelle
