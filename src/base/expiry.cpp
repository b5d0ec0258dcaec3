#include "base/expiry.h"

#include <algorithm>

namespace vantorelle {

namespace {

std::uint64_t after_ms(std::uint64_t now_ms, std::uint64_t lifetime_ms) {
    const std::uint64_t now = std::min(now_ms, kLatestExpiryMs);
    return lifetime_ms >= kLatestExpiryMs - now ? kLatestExpiryMs : now + lifetime_ms;
}

}  // namespace

std::uint64_t expiry_after(std::uint64_t now_ms, std::uint64_t seconds) {
    constexpr std::uint64_t kLongestSeconds = kLatestExpiryMs / 1000;
    return after_ms(now_ms, seconds > kLongestSeconds ? kLatestExpiryMs : seconds * 1000);
}

std::uint64_t expiry_after(std::uint64_t now_ms, double seconds) {
    // Written so that NaN fails the test too.
    if (!(seconds > 0)) return after_ms(now_ms, 0);
    const double ms = seconds * 1000;
    // From 2^63 milliseconds up the range is passed anyway, and the conversion would overflow.
    if (!(ms < 9223372036854775808.0)) return kLatestExpiryMs;
    return after_ms(now_ms, static_cast<std::uint64_t>(ms));
}

}  // namespace vantorelle
