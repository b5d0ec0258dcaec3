/*
 * Exercises the instance name and the hand-over with real sockets inside one process. The test
 * thread plays the first instance and runs the main loop, while a second thread calls `acquire`
 * and blocks until it is answered; on a single thread the two would wait for each other. Raw
 * sockets stand in for clients that break the message format.
 */
#include "framework/single_instance.h"
#include "base/patience.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <optional>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>
#include <glib.h>
#include <gtest/gtest.h>

namespace vantorelle::framework {
namespace {

using namespace std::chrono_literals;

// The process id separates test runs going on at once and the counter separates calls within one
// run. The folder is only hashed into the name, so it need not exist.
std::string unique_name(const char* tag) {
    static std::atomic<int> counter{0};
    return instance_name("vantorelle-test", fmt::format("/tmp/vantorelle-test/{}-{}-{}", tag, getpid(), counter++));
}

// Runs the default main context until `done` holds or the deadline passes.
template <class Pred>
bool iterate_until(Pred done, std::chrono::milliseconds deadline = test_support::kPatience) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        // Doesn't block when nothing is pending, so a condition set by another thread is noticed
        // after about a millisecond.
        g_main_context_iteration(nullptr, FALSE);
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

struct Received {
    std::vector<std::string> args;
    std::string cwd;
};

TEST(InstanceNameTest, DependsOnTheDataFolder) {
    const std::string a = instance_name("com.example.app", "/home/a/.local/share/com.example.app");
    // A trailing slash must not lead to a second instance for the same folder.
    EXPECT_EQ(a, instance_name("com.example.app", "/home/a/.local/share/com.example.app/"));
    EXPECT_NE(a, instance_name("com.example.app", "/home/b/.local/share/com.example.app"));
    EXPECT_EQ(a.rfind("com.example.app-", 0), 0u);
    EXPECT_EQ(a.size(), std::string("com.example.app-").size() + 16);
}

TEST(SingleInstanceTest, SecondInstanceHandsItsArgumentsToTheFirst) {
    const std::string name = unique_name("handover");
    std::optional<Received> received;
    auto first = SingleInstance::acquire(
        name, [&](std::vector<std::string> args, std::string cwd) { received = Received{std::move(args), std::move(cwd)}; });
    ASSERT_TRUE(first.ok()) << first.error().message;

    // The second instance blocks until the first answers, and the first answers from the main
    // loop: run the second on a thread and the loop here.
    std::atomic<bool> second_done{false};
    std::optional<InstanceError> second_error;
    std::thread second([&] {
        // The space and the empty last argument would be lost if arguments were joined by a
        // separator; the length prefixes keep them.
        auto result = SingleInstance::acquire(name, nullptr, {"vantorelle", "--open", "a b", ""}, "/some/folder");
        if (!result.ok()) second_error = result.error();
        second_done = true;
    });
    const bool finished = iterate_until([&] { return second_done.load() && received.has_value(); });
    // Joined before the assertion, which returns from the test on failure: destroying a thread
    // that is still joinable would terminate the process.
    second.join();
    ASSERT_TRUE(finished);

    ASSERT_TRUE(second_error.has_value());
    EXPECT_EQ(second_error->kind, InstanceError::Kind::AlreadyRunning);
    EXPECT_EQ(received->args, (std::vector<std::string>{"vantorelle", "--open", "a b", ""}));
    EXPECT_EQ(received->cwd, "/some/folder");
}

// No main loop runs here. If the name were still held, the second `acquire` would connect and fail
// for want of an ack.
TEST(SingleInstanceTest, NameIsFreeAgainOnceTheFirstEnds) {
    const std::string name = unique_name("release");
    {
        auto first = SingleInstance::acquire(name, nullptr);
        ASSERT_TRUE(first.ok()) << first.error().message;
    }
    auto again = SingleInstance::acquire(name, nullptr);
    EXPECT_TRUE(again.ok()) << again.error().message;
}

TEST(SingleInstanceTest, StalledOrBadClientsDoNotBlockOthers) {
    const std::string name = unique_name("stalled");
    int calls = 0;
    auto first = SingleInstance::acquire(name, [&](std::vector<std::string>, std::string) { ++calls; });
    ASSERT_TRUE(first.ok()) << first.error().message;

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    // Connecting and sending succeed before the main loop has run, because the kernel queues the
    // connection and its data until the first instance accepts.
    auto raw_client = [&](std::string_view bytes) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), length), 0);
        if (!bytes.empty()) {
            EXPECT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
        }
        return fd;
    };
    const int silent = raw_client("");                       // connects and never writes
    // The bytes read as 0x7fffffff in little-endian order, far above the limit, so the connection
    // is dropped without waiting for a body.
    const int oversized = raw_client("\xff\xff\xff\x7f");    // announces ~2 GiB
    // Announces 16 bytes and sends one. The explicit length 5 is needed because the literal
    // contains NUL bytes, where a plain conversion would stop.
    const int truncated = raw_client(std::string("\x10\x00\x00\x00\x01", 5));  // then hangs up
    ::close(truncated);

    std::atomic<bool> second_done{false};
    std::thread second([&] {
        auto result = SingleInstance::acquire(name, nullptr, {"x"}, "/");
        EXPECT_FALSE(result.ok());
        if (!result.ok()) {
            EXPECT_EQ(result.error().kind, InstanceError::Kind::AlreadyRunning);
        }
        second_done = true;
    });
    const bool finished = iterate_until([&] { return second_done.load(); });
    second.join();
    ASSERT_TRUE(finished);
    // Only the well-formed message may reach the handler. A plain int is enough, since the handler
    // runs on this thread inside `iterate_until`, in the same callback that sends the ack, and so
    // has finished before the loop checks `second_done` again.
    EXPECT_EQ(calls, 1);
    ::close(silent);
    ::close(oversized);
}

}  // namespace
}  // namespace vantorelle::framework
