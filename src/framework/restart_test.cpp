#include "framework/restart.h"

#include "framework/main_thread.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <glib.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

namespace vantorelle::framework {
namespace {

constexpr const char* kMissing = "/nonexistent/vantorelle";

TEST(ExecInPlace, AFailedStartLeavesDescriptorsAndSignalMaskAsTheyWere) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);  // inheritable, as a library may have made it
    sigset_t blocked, before, after;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR2);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &before), 0);

    EXPECT_EQ(exec_in_place(kMissing), "No such file or directory");

    EXPECT_EQ(::fcntl(pipe_fds[0], F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(::fcntl(pipe_fds[1], F_GETFD) & FD_CLOEXEC, 0);
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &before, &after), 0);
    EXPECT_TRUE(sigismember(&after, SIGUSR2));
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
}

// The main thread is this process's: each case runs in a process of its own.
class RestartOnMainThreadDeathTest : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Each returns the exit code of its process: 0 when the restart behaved.
int restart_from_another_thread() {
    MainThread::init();
    const auto main_id = std::this_thread::get_id();
    std::atomic<bool> done{false};
    std::atomic<bool> clean_up_on_main{false};
    std::string error;
    std::thread pool([&] {
        error = restart_on_main_thread([&] { clean_up_on_main = std::this_thread::get_id() == main_id; }, kMissing);
        done = true;
    });
    while (!done) {
        g_main_context_iteration(nullptr, FALSE);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    pool.join();
    if (!clean_up_on_main) return 2;
    return error == "No such file or directory" ? 0 : 3;
}

int restart_while_the_main_loop_closes() {
    MainThread::init();
    MainThread::begin_shutdown();
    std::atomic<bool> cleaned_up{false};
    std::string error;
    std::thread pool([&] { error = restart_on_main_thread([&] { cleaned_up = true; }, kMissing); });
    pool.join();
    if (cleaned_up) return 2;
    return error == "the application is closing" ? 0 : 3;
}

TEST_F(RestartOnMainThreadDeathTest, FromAnotherThreadBothStepsRunOnTheMainThread) {
    EXPECT_EXIT(std::_Exit(restart_from_another_thread()), ::testing::ExitedWithCode(0), "");
}

TEST_F(RestartOnMainThreadDeathTest, WhenTheMainLoopTakesNoMoreWorkNothingRunsAndTheRestartFails) {
    EXPECT_EXIT(std::_Exit(restart_while_the_main_loop_closes()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vantorelle::framework
