#include "platform/crash_handler.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>

namespace vantorelle::platform {
namespace {

volatile int g_never = -1;

// Recurses until the stack runs out; the sum after the call keeps it from becoming a loop.
[[gnu::noinline]] int overflow_stack(int depth) {
    volatile char frame[1024];
    frame[0] = static_cast<char>(depth);
    if (depth == g_never) return frame[0];
    return overflow_stack(depth + 1) + frame[0];
}

// The main thread's stack grows up to its limit, which may be unlimited where the tests run.
void bound_main_stack() {
    rlimit limit{};
    getrlimit(RLIMIT_STACK, &limit);
    const rlim_t eight_mib = 8u << 20;
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > eight_mib) {
        limit.rlim_cur = eight_mib;
        setrlimit(RLIMIT_STACK, &limit);
    }
}

// Runs `body` on a new thread named "crash-worker" with a 1 MiB stack and waits for it.
void on_worker_thread(void (*body)()) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 1u << 20);
    pthread_t thread;
    auto start = [](void* arg) -> void* {
        pthread_setname_np(pthread_self(), "crash-worker");
        prepare_thread_for_crashes();
        reinterpret_cast<void (*)()>(arg)();
        return nullptr;
    };
    if (pthread_create(&thread, &attr, start, reinterpret_cast<void*>(body)) != 0) std::abort();
    pthread_join(thread, nullptr);
}

void overflow() { (void)overflow_stack(0); }
volatile std::uintptr_t g_unmapped = 0x10;
void fault() { *reinterpret_cast<volatile int*>(g_unmapped) = 1; }
void aborts() { std::abort(); }

struct CrashCase {
    const char* name;
    void (*run)();
    int signal;
    const char* record;  // what standard error must show
};

class CrashRecord : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(CrashRecord, AThreadThatCrashesLeavesItsRecordOnStandardError) {
    const char* frames = "\n.*\\[0x[0-9a-f]+\\]";  // at least one frame of the stack after the header
    const CrashCase cases[] = {
        {"main thread overflows its stack",
         [] {
             bound_main_stack();
             overflow();
         },
         SIGSEGV, "crash-test crashed: SIGSEGV \\(signal 11\\) at address 0x[0-9a-f]+ in thread [0-9]+[^\n]*"},
        {"worker thread overflows its stack", [] { on_worker_thread(overflow); }, SIGSEGV,
         "crash-test crashed: SIGSEGV \\(signal 11\\) at address 0x[0-9a-f]+ in thread [0-9]+ \"crash-worker\""},
        {"worker thread writes through a null pointer", [] { on_worker_thread(fault); }, SIGSEGV,
         "crash-test crashed: SIGSEGV \\(signal 11\\) at address 0x10 in thread [0-9]+ \"crash-worker\""},
        {"worker thread aborts", [] { on_worker_thread(aborts); }, SIGABRT,
         "crash-test crashed: SIGABRT \\(signal 6\\) in thread [0-9]+ \"crash-worker\""},
    };
    for (const CrashCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string expected = std::string(c.record) + frames;
        EXPECT_EXIT(
            {
                install_crash_handler("crash-test");
                c.run();
            },
            ::testing::KilledBySignal(c.signal), expected);
    }
}

TEST_F(CrashRecord, PreparingAThreadTwiceKeepsItsStack) {
    EXPECT_EXIT(
        {
            install_crash_handler("crash-test");
            on_worker_thread([] {
                prepare_thread_for_crashes();
                prepare_thread_for_crashes();
                overflow();
            });
        },
        ::testing::KilledBySignal(SIGSEGV), "crash-test crashed: SIGSEGV");
}

}  // namespace
}  // namespace vantorelle::platform
