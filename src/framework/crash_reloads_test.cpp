#include "framework/crash_reloads.h"

#include <gtest/gtest.h>

namespace vantorelle::framework {
namespace {

TEST(CrashReloads, ThreeWithinAMinuteThenNoneUntilTheOldestIsAMinuteOld) {
    CrashReloads reloads;
    const auto t0 = CrashReloads::Clock::time_point{} + std::chrono::hours(1);
    using std::chrono::seconds;
    EXPECT_TRUE(reloads.allow(t0));
    EXPECT_TRUE(reloads.allow(t0 + seconds(10)));
    EXPECT_TRUE(reloads.allow(t0 + seconds(20)));
    EXPECT_FALSE(reloads.allow(t0 + seconds(30)));
    EXPECT_FALSE(reloads.allow(t0 + seconds(59)));
    // A refusal counts for nothing: once the first reload is a minute old, one more may go.
    EXPECT_TRUE(reloads.allow(t0 + seconds(60)));
    EXPECT_FALSE(reloads.allow(t0 + seconds(61)));
    EXPECT_TRUE(reloads.allow(t0 + seconds(200)));
}

}  // namespace
}  // namespace vantorelle::framework
