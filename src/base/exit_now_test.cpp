/*
 * Forks a child whose second thread blocks on standard input, has it print and leave through
 * exit_now, and checks from the parent that it ends in time with its exit code and output intact.
 * The parent keeps the input pipe's write end open until the child is gone, so the blocked read
 * never sees an end of input.
 */
#include "base/exit_now.h"
#include "base/patience.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace vantorelle {
namespace {

// A child whose second thread sits in a read of standard input (holding its lock) ends at once,
// with what it printed flushed.
TEST(ExitNow, EndsWhileAnotherThreadIsBlockedReadingStandardInput) {
    int input[2];
    int output[2];
    ASSERT_EQ(::pipe(input), 0);
    ASSERT_EQ(::pipe(output), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::dup2(input[0], STDIN_FILENO);
        ::dup2(output[1], STDOUT_FILENO);
        ::close(input[1]);
        std::thread reader([] { (void)std::fgetc(stdin); });
        reader.detach();
        // Lets the reader get into fgetc before the exit starts.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::fputs("bye\n", stdout);
        exit_now(7);
    }
    ::close(input[0]);
    ::close(output[1]);
    int status = 0;
    pid_t done = 0;
    // Polls with WNOHANG, since a blocking wait would hang the test along with the child.
    for (auto end = std::chrono::steady_clock::now() + test_support::kPatience; done == 0 && std::chrono::steady_clock::now() < end;) {
        done = ::waitpid(child, &status, WNOHANG);
        if (done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (done == 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
    }
    ::close(input[1]);
    ASSERT_NE(done, 0) << "the child hung on its way out";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 7);
    char buffer[16] = {};
    ssize_t n = ::read(output[0], buffer, sizeof buffer - 1);
    ::close(output[0]);
    EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0), "bye\n");
}

}  // namespace
}  // namespace vantorelle
