#include "app/commands/blocking.h"

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "base/patience.h"

namespace vantorelle::commands {
namespace {

using namespace std::chrono_literals;
constexpr auto kGuard = ::vantorelle::test_support::kPatience;  // against a hang only

// Waits until the lane has passed on its last turn (which happens after its last task returned).
bool wait_idle(const BlockingLane& lane) {
    const auto until = std::chrono::steady_clock::now() + kGuard;
    while (lane.running() != 0 || lane.waiting() != 0) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Work in a lane of two holds no more than two of the pool's threads however much of it comes,
// and work posted to the pool behind it is served while the lane's work is held.
TEST(BlockingLane, HoldsAtMostItsThreadsAndLeavesThePoolServing) {
    BlockingLane lane(2);
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    int running = 0, most = 0, done = 0;
    constexpr int kTasks = 6;
    for (int i = 0; i < kTasks; ++i) {
        lane.run([&] {
            std::unique_lock lock(mutex);
            most = std::max(most, ++running);
            changed.notify_all();
            changed.wait_for(lock, kGuard, [&] { return open; });
            --running;
            ++done;
            changed.notify_all();
        });
    }
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, kGuard, [&] { return running == 2; }));
    }
    EXPECT_EQ(lane.running(), 2u);
    EXPECT_EQ(lane.waiting(), static_cast<std::size_t>(kTasks - 2));

    std::promise<void> served;
    framework::AsyncRuntime::instance().spawn_blocking([&] { served.set_value(); });
    EXPECT_EQ(served.get_future().wait_for(kGuard), std::future_status::ready) << "the pool did not serve other work";

    {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, kGuard, [&] { return done == kTasks; })) << done << " of " << kTasks;
    EXPECT_EQ(most, 2);
    lock.unlock();
    EXPECT_TRUE(wait_idle(lane)) << "running " << lane.running() << ", waiting " << lane.waiting();
}

// A task that throws still passes the turn on.
TEST(BlockingLane, ATaskThatThrowsPassesItsTurnOn) {
    BlockingLane lane(1);
    std::promise<void> second;
    lane.run([] { throw std::runtime_error("failed"); });
    lane.run([&] { second.set_value(); });
    EXPECT_EQ(second.get_future().wait_for(kGuard), std::future_status::ready);
    EXPECT_TRUE(wait_idle(lane));
}

}  // namespace
}  // namespace vantorelle::commands
