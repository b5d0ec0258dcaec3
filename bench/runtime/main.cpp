// The runtime's event log: events persisted per second (one append per event, as a run writes
// them) by one process and by two processes writing one store at once, the time to replay a run
// of 50,000 events, and the latency of live events followed across processes (a run written here,
// followed by a real runtime process subscribed to it).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "store/store.h"

using namespace vantorelle::runtime;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

int64_t now_us() {
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

std::unique_ptr<Store> open_store(const fs::path& path) {
    auto store = Store::open(path.string());
    if (!store) {
        std::fprintf(stderr, "cannot open the store: %s\n", store.error().c_str());
        std::exit(1);
    }
    return std::move(store).value();
}

std::string new_run(Store& store, const std::string& cwd) {
    auto thread = store.create_thread(cwd, "bench");
    auto run = store.start_run(thread.id, "scripted", json::object(), ProcessIdentity::self());
    if (!run) {
        std::fprintf(stderr, "cannot start a run: %s\n", run.error().c_str());
        std::exit(1);
    }
    return run->run.id;
}

struct Written {
    double seconds = 0;
    std::string run;
};

// Appends `count` events to a run of its own; answers the seconds it took.
Written write_events(const fs::path& db, const std::string& cwd, int count) {
    auto store = open_store(db);
    std::string run = new_run(*store, cwd);
    json params = {{"delta", std::string(120, 'x')}, {"index", 0}};
    auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        params["index"] = i;
        store->append_event(run, "messages", params);
    }
    return {std::chrono::duration<double>(Clock::now() - start).count(), run};
}

// `processes` processes each append `count` events to their own run of one store, all at once.
// A writer that fails ends the benchmark: its figures would be no measure of anything.
double concurrent_writes(const fs::path& db, const std::string& cwd, int processes, int count) {
    int go[2];
    if (pipe(go) != 0) std::exit(1);
    std::vector<pid_t> children;
    for (int p = 0; p < processes; ++p) {
        pid_t child = fork();
        if (child == 0) {
            close(go[1]);
            char c;
            if (read(go[0], &c, 1) < 0) _exit(1);  // all start together
            write_events(db, cwd, count);
            _exit(0);
        }
        children.push_back(child);
    }
    close(go[0]);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto start = Clock::now();
    close(go[1]);
    int failed = 0;
    for (pid_t c : children) {
        int status;
        waitpid(c, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
    }
    if (failed > 0) {
        std::fprintf(stderr, "%d of %d writers failed\n", failed, processes);
        std::exit(1);
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A runtime process over pipes.
struct Runtime {
    pid_t pid = -1;
    int in = -1, out = -1;
    std::string buf;

    explicit Runtime(const fs::path& db, const std::string& cwd) {
        int a[2], b[2];
        if (pipe2(a, O_CLOEXEC) != 0 || pipe2(b, O_CLOEXEC) != 0) std::exit(1);
        pid = fork();
        if (pid == 0) {
            dup2(a[0], 0);
            dup2(b[1], 1);
            int null_fd = open("/dev/null", O_WRONLY);
            dup2(null_fd, 2);
            execl(RUNTIME_EXE, RUNTIME_EXE, "agent", "serve", "--stdio", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(a[0]);
        close(b[1]);
        in = a[1];
        out = b[0];
        line();  // ready
        send({{"t", "open"}, {"id", 1}, {"init", {{"local", {{"cwd", cwd}, {"store", {{"kind", "sqlite"}, {"path", db.string()}}}}}}}});
        json opened = line();
        if (opened.value("t", "") != "result") {
            std::fprintf(stderr, "the runtime did not open the store: %s\n", opened.dump().c_str());
            std::exit(1);
        }
    }
    ~Runtime() {
        close(in);
        int status;
        waitpid(pid, &status, 0);
        close(out);
    }
    void send(const json& m) {
        std::string text = m.dump() + "\n";
        if (write(in, text.data(), text.size()) < 0) std::exit(1);
    }
    json line() {
        for (;;) {
            size_t nl = buf.find('\n');
            if (nl != std::string::npos) {
                json j = json::parse(buf.substr(0, nl));
                buf.erase(0, nl + 1);
                return j;
            }
            char chunk[65536];
            ssize_t n = read(out, chunk, sizeof chunk);
            if (n <= 0) std::exit(1);
            buf.append(chunk, static_cast<size_t>(n));
        }
    }
};

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main() {
    fs::path dir = fs::temp_directory_path() / ("vantorelle-bench-runtime-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string cwd = dir.string();

    // One process, one run: appends and a replay.
    const int kEvents = 50000;
    Written one = write_events(dir / "one.db", cwd, kEvents);
    double one_s = one.seconds;
    auto replay_store = open_store(dir / "one.db");
    int64_t seen = 0;
    auto start = Clock::now();
    replay_store->for_each_event(one.run, 0, [&](const StoredEvent&) {
        ++seen;
        return true;
    });
    double replay_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();

    // Two processes writing one store at once, against one process writing as many in the same run.
    const int kEach = 10000;
    double alone_s = write_events(dir / "alone.db", cwd, 2 * kEach).seconds;
    double two_s = concurrent_writes(dir / "shared.db", cwd, 2, kEach);

    // Live events across processes: written here, followed by a runtime process subscribed to the run.
    const int kLive = 400;
    auto store = open_store(dir / "live.db");
    auto thread = store->create_thread(cwd, "live");
    auto run = store->start_run(thread.id, "scripted", json::object(), ProcessIdentity::self());
    std::vector<double> latencies_ms;
    {
        Runtime follower(dir / "live.db", cwd);
        follower.send({{"t", "subscribe"}, {"id", 2}, {"handle", "handle-1"}, {"run", {{"id", run->run.id}, {"threadId", thread.id}}}});
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::thread writer([&] {
            for (int i = 0; i < kLive; ++i) {
                // Spaced irregularly, so writes fall at every phase of the follower's polling.
                std::this_thread::sleep_for(std::chrono::microseconds(2000 + (i * 7919) % 9000));
                store->append_event(run->run.id, "messages", {{"sentUs", now_us()}, {"index", i}});
            }
            store->append_event_with_status(run->run.id, "lifecycle", {{"namespace", json::array()}, {"data", {{"event", "completed"}}}},
                                            RunStatus::Completed);
        });
        for (;;) {
            json j = follower.line();
            if (j.value("t", "") == "end") break;
            if (j.value("t", "") != "event") continue;
            const json& params = j["event"]["params"];
            if (params.contains("sentUs")) latencies_ms.push_back(static_cast<double>(now_us() - params["sentUs"].get<int64_t>()) / 1000.0);
        }
        writer.join();
    }
    double p50 = percentile(latencies_ms, 0.50), p95 = percentile(latencies_ms, 0.95), worst = percentile(latencies_ms, 1.0);

    std::printf("events persisted, one process: %d in %.2f s = %.0f events/s (one append each, WAL)\n", kEvents, one_s,
                kEvents / one_s);
    std::printf("events persisted, two processes on one store: %d in %.2f s = %.0f events/s; one process alone: %.0f "
                "events/s; ratio %.2f\n",
                2 * kEach, two_s, 2 * kEach / two_s, 2 * kEach / alone_s, alone_s / two_s);
    std::printf("replay of %lld events on subscribe: %.1f ms\n", static_cast<long long>(seen), replay_ms);
    std::printf("live events followed across processes (%zu events, polled every few ms): p50 %.2f ms, p95 %.2f ms, "
                "max %.2f ms\n",
                latencies_ms.size(), p50, p95, worst);
    std::printf("BENCH_JSON {\"events_per_second\":%.0f,\"two_process_events_per_second\":%.0f,"
                "\"one_process_events_per_second\":%.0f,\"replay_50k_ms\":%.1f,\"live_p50_ms\":%.2f,\"live_p95_ms\":%.2f}\n",
                kEvents / one_s, 2 * kEach / two_s, 2 * kEach / alone_s, replay_ms, p50, p95);
    fs::remove_all(dir);
    return 0;
}
