// vantorelle-runtime: the local agent runtime. Started by the host as `agent serve --stdio`.
// Standard output carries protocol lines only; everything else goes to standard error.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "platform/crash_handler.h"
#include "protocol/input.h"
#include "protocol/server.h"

using namespace vantorelle::runtime;

namespace {

std::atomic<int> g_terminate{0};  // the signal that asks this process to end
std::atomic<pid_t> g_terminate_sender{0};

void on_terminate(int sig, siginfo_t* info, void*) {
    g_terminate_sender = info ? info->si_pid : 0;
    g_terminate = sig;
}

// Ends the process at once when it is asked to (SIGTERM, SIGINT) or its parent is gone, after
// failing this process's runs; stopped before the server it reads goes away.
class Watchdog {
public:
    Watchdog(Server& server, pid_t parent)
        : m_thread([this, &server, parent] {
              vantorelle::platform::prepare_thread_for_crashes();
              std::unique_lock lock(m_mutex);
              while (!m_cv.wait_for(lock, std::chrono::milliseconds(200), [this] { return m_done; })) {
                  int sig = g_terminate.load();
                  if (sig == 0 && getppid() == parent) continue;
                  if (sig != 0)
                      std::fprintf(stderr, "ending on signal %d from process %d\n", sig,
                                   static_cast<int>(g_terminate_sender.load()));
                  else
                      std::fprintf(stderr, "ending: the process that started the runtime is gone\n");
                  server.abandon_runs();
                  std::fflush(stderr);
                  _exit(0);
              }
          }) {}
    ~Watchdog() {
        {
            std::lock_guard lock(m_mutex);
            m_done = true;
        }
        m_cv.notify_all();
        m_thread.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_done = false;
    std::thread m_thread;
};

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
    sa.sa_sigaction = on_terminate;
    sa.sa_flags = SA_SIGINFO;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    // A crash leaves its record on standard error (the host's log).
    vantorelle::platform::install_crash_handler("vantorelle-runtime");

    // The protocol gets its own descriptor; anything else printing to fd 1 lands on standard error.
    int proto = fcntl(1, F_DUPFD_CLOEXEC, 3);
    if (proto < 0) return 1;
    dup2(2, 1);

    RuntimeOptions options;
    if (const char* g = std::getenv("VANTORELLE_GATEWAY_URL")) options.gateway_url = g;
    if (const char* t = std::getenv("VANTORELLE_RUNTIME_TEST_MODELS")) options.test_models = std::strcmp(t, "1") == 0;

    Output out(proto);
    Server server(out, options);

    Watchdog watchdog(server, parent);

    out.line({{"t", "ready"}, {"protocol", 1}});
    InputLines reader(0, kMaxLine, server.wake_fd());
    std::string line;
    for (;;) {
        auto status = reader.next(line);
        if (status == InputLines::Status::End || status == InputLines::Status::Woken) break;
        if (status == InputLines::Status::Dropped) {
            server.refuse_line(LineFault::TooLong, reader.dropped_id());
            if (out.broken()) break;
            continue;
        }
        server.handle_line(line);
        if (out.broken()) break;
    }
    server.shutdown();
    return 0;
}
