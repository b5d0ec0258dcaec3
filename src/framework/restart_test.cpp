#include "framework/restart.h"

#include "base/temp_folder.h"
#include "framework/main_thread.h"
#include "platform/environment.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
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

// The restarted program chooses its own settings again: what this process set for itself does
// not go over, what the user set does.
int exec_a_program_that_reports_what_it_was_given(const std::string& script) {
    ::setenv("VANTORELLE_RESTART_TEST_USERS", "user", 1);
    ::setenv("VANTORELLE_RESTART_TEST_FOLDER", std::filesystem::path(script).parent_path().c_str(), 1);
    if (!platform::set_own_variable("VANTORELLE_RESTART_TEST_OWN", "1")) return 2;
    (void)exec_in_place(script);
    return 3;
}

TEST(ExecInPlaceDeathTest, TheNewProgramGetsTheEnvironmentThisOneWasGiven) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    test_support::TempFolder folder{"vantorelle-restart"};
    const std::filesystem::path script = folder.path() / "report.sh";
    // The test runs again in the process that execs; the folder it made there goes with the
    // script that process starts.
    std::ofstream(script) << "#!/bin/sh\n"
                          << "[ \"$VANTORELLE_RESTART_TEST_FOLDER\" = \"$(dirname \"$0\")\" ] && rm -rf \"$(dirname \"$0\")\"\n"
                          << "[ -n \"${VANTORELLE_RESTART_TEST_OWN+set}\" ] && exit 4\n"
                          << "[ \"$VANTORELLE_RESTART_TEST_USERS\" = user ] || exit 5\n"
                          << "exit 0\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    EXPECT_EXIT(std::_Exit(exec_a_program_that_reports_what_it_was_given(script.string())), ::testing::ExitedWithCode(0),
                "");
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
