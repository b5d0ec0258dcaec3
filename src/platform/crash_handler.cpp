#include "platform/crash_handler.h"

#include <execinfo.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace vantorelle::platform {

namespace {

constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr std::size_t kAltStackBytes = 64 * 1024;
constexpr int kMaxFrames = 64;

const char* g_program = "vantorelle";
// Set by the first thread that reports a crash; another thread crashing meanwhile waits for it.
std::atomic<bool> g_reporting{false};
std::atomic<bool> g_reported{false};

// The record is built with what a signal handler may call: no allocation, no stdio, no locks.
class RecordText {
public:
    void add(const char* text) {
        for (; *text && m_used < sizeof m_text; ++text) m_text[m_used++] = *text;
    }
    void add_decimal(std::uint64_t value) {
        char digits[24];
        int n = 0;
        do digits[n++] = static_cast<char>('0' + value % 10);
        while ((value /= 10) != 0);
        while (n > 0 && m_used < sizeof m_text) m_text[m_used++] = digits[--n];
    }
    void add_hex(std::uintptr_t value) {
        add("0x");
        char digits[2 * sizeof value];
        int n = 0;
        do digits[n++] = "0123456789abcdef"[value & 0xf];
        while ((value >>= 4) != 0);
        while (n > 0 && m_used < sizeof m_text) m_text[m_used++] = digits[--n];
    }
    void write_to(int fd) const {
        std::size_t off = 0;
        while (off < m_used) {
            ssize_t n = ::write(fd, m_text + off, m_used - off);
            if (n <= 0) return;
            off += static_cast<std::size_t>(n);
        }
    }

private:
    char m_text[512];
    std::size_t m_used = 0;
};

const char* signal_name(int sig) {
    switch (sig) {
        case SIGSEGV: return "SIGSEGV";
        case SIGBUS: return "SIGBUS";
        case SIGFPE: return "SIGFPE";
        case SIGILL: return "SIGILL";
        case SIGABRT: return "SIGABRT";
    }
    return "signal";
}

void wait_for_other_report() {
    // Bounded: a report that hangs must not keep the process alive.
    for (int i = 0; i < 200 && !g_reported.load(); ++i) {
        timespec step{0, 10 * 1000 * 1000};
        ::nanosleep(&step, nullptr);
    }
}

void on_crash(int sig, siginfo_t* info, void*) {
    if (g_reporting.exchange(true)) {
        wait_for_other_report();
    } else {
        RecordText text;
        text.add(g_program);
        text.add(" crashed: ");
        text.add(signal_name(sig));
        text.add(" (signal ");
        text.add_decimal(static_cast<std::uint64_t>(sig));
        text.add(")");
        if (info && (sig == SIGSEGV || sig == SIGBUS) && info->si_code > 0) {
            text.add(" at address ");
            text.add_hex(reinterpret_cast<std::uintptr_t>(info->si_addr));
        }
        text.add(" in thread ");
        text.add_decimal(static_cast<std::uint64_t>(::gettid()));
        char name[17] = {};
        if (::prctl(PR_GET_NAME, name, 0, 0, 0) == 0 && name[0]) {
            text.add(" \"");
            text.add(name);
            text.add("\"");
        }
        text.add("\n");
        text.write_to(2);
        void* frames[kMaxFrames];
        int n = ::backtrace(frames, kMaxFrames);
        ::backtrace_symbols_fd(frames, n, 2);
        g_reported = true;
    }
    // The default action ends the process once this handler returns (the signal is blocked
    // meanwhile); a fault would also come again from the same instruction.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
    ::raise(sig);
}

// A thread's alternate signal stack, with an inaccessible page below it so a handler that
// overflows it faults rather than writing over other memory.
class AltStack {
public:
    AltStack() {
        stack_t current{};
        // A stack someone else gave this thread stays.
        if (::sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return;
        const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        long minimum = ::sysconf(_SC_MINSIGSTKSZ);
        std::size_t size = std::max<std::size_t>(kAltStackBytes, minimum > 0 ? 4 * static_cast<std::size_t>(minimum) : 0);
        size = (size + page - 1) / page * page;
        void* mapped = ::mmap(nullptr, size + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED) return;
        ::mprotect(mapped, page, PROT_NONE);
        stack_t ss{};
        ss.ss_sp = static_cast<char*>(mapped) + page;
        ss.ss_size = size;
        ss.ss_flags = 0;
        if (::sigaltstack(&ss, nullptr) != 0) {
            ::munmap(mapped, size + page);
            return;
        }
        m_mapped = mapped;
        m_mapped_size = size + page;
        m_stack = ss.ss_sp;
    }
    ~AltStack() {
        if (!m_mapped) return;
        stack_t current{};
        if (::sigaltstack(nullptr, &current) == 0 && current.ss_sp == m_stack && !(current.ss_flags & SS_DISABLE)) {
            stack_t off{};
            off.ss_flags = SS_DISABLE;
            ::sigaltstack(&off, nullptr);
        }
        ::munmap(m_mapped, m_mapped_size);
    }
    AltStack(const AltStack&) = delete;
    AltStack& operator=(const AltStack&) = delete;

private:
    void* m_mapped = nullptr;
    std::size_t m_mapped_size = 0;
    void* m_stack = nullptr;
};

}  // namespace

void prepare_thread_for_crashes() {
    thread_local AltStack stack;
    (void)stack;
}

void install_crash_handler(const char* program) {
    if (program && *program) g_program = program;
    // Loads the unwinder now, while allocating is still allowed.
    void* frames[2];
    (void)::backtrace(frames, 2);
    prepare_thread_for_crashes();
    struct sigaction sa {};
    sa.sa_sigaction = on_crash;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    for (int sig : kCrashSignals) ::sigaction(sig, &sa, nullptr);
}

}  // namespace vantorelle::platform
