// vantorelle-runtime: the local agent runtime. Started by the host as `agent serve --stdio`.
// Standard output carries protocol lines only; everything else goes to standard error.

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "protocol/input.h"
#include "protocol/server.h"

using namespace vantorelle::runtime;

namespace {

std::atomic<bool> g_terminate{false};

void on_terminate(int) { g_terminate = true; }

// A crash leaves its stack on standard error (the host's log) before the default action ends it.
void on_crash(int sig) {
    void* frames[64];
    int n = backtrace(frames, 64);
    const char header[] = "vantorelle-runtime crashed:\n";
    ssize_t ignored = write(2, header, sizeof header - 1);
    (void)ignored;
    backtrace_symbols_fd(frames, n, 2);
    signal(sig, SIG_DFL);
    raise(sig);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 || std::strcmp(argv[1], "agent") != 0 || std::strcmp(argv[2], "serve") != 0 ||
        std::strcmp(argv[3], "--stdio") != 0) {
        std::fprintf(stderr, "usage: %s agent serve --stdio\n", argv[0]);
        return 2;
    }
    pid_t parent = getppid();
    // Started by a host that is already gone (re-parented to init): there is nobody to serve.
    if (parent == 1) {
        std::fprintf(stderr, "the process that started the runtime has already exited\n");
        return 1;
    }
    // The parent's death ends this process: a signal where the kernel gives one, and polling besides.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) return 1;
    signal(SIGPIPE, SIG_IGN);
    struct sigaction sa {};
    sa.sa_handler = on_terminate;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    for (int sig : {SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL}) signal(sig, on_crash);

    // The protocol gets its own descriptor; anything else printing to fd 1 lands on standard error.
    int proto = fcntl(1, F_DUPFD_CLOEXEC, 3);
    if (proto < 0) return 1;
    dup2(2, 1);

    RuntimeOptions options;
    if (const char* g = std::getenv("VANTORELLE_GATEWAY_URL")) options.gateway_url = g;
    if (const char* t = std::getenv("VANTORELLE_RUNTIME_TEST_MODELS")) options.test_models = std::strcmp(t, "1") == 0;

    Output out(proto);
    Server server(out, options);

    std::thread watchdog([&] {
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            if (g_terminate.load() || getppid() != parent) {
                server.abandon_runs();
                std::fflush(stderr);
                _exit(0);
            }
        }
    });
    watchdog.detach();

    out.line({{"t", "ready"}, {"protocol", 1}});
    InputLines reader(0, kMaxLine, server.wake_fd());
    std::string line;
    for (;;) {
        auto status = reader.next(line);
        if (status == InputLines::Status::End || status == InputLines::Status::Woken) break;
        if (status == InputLines::Status::Dropped) {
            std::fprintf(stderr, "dropped an input line longer than %zu bytes\n", kMaxLine);
            continue;
        }
        server.handle_line(line);
        if (out.broken()) break;
    }
    server.shutdown();
    return 0;
}
