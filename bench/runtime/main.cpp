// The runtime's event log: events persisted per second (one append per event, as a run writes
// them) and the time to replay a run of 50,000 events for a subscriber.
#include "store/store.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <unistd.h>

using namespace vantorelle::runtime;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

int main() {
    fs::path dir = fs::temp_directory_path() / ("vantorelle-bench-runtime-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    auto store = Store::open((dir / "agent.db").string());
    if (!store) {
        std::fprintf(stderr, "cannot open the store: %s\n", store.error().c_str());
        return 1;
    }
    auto thread = store.value()->create_thread(dir.string(), "bench");
    auto run = store.value()->start_run(thread.id, "scripted", json::object(), ProcessIdentity::self());
    if (!run) {
        std::fprintf(stderr, "cannot start a run: %s\n", run.error().c_str());
        return 1;
    }
    const std::string run_id = run->run.id;
    const int kEvents = 50000;
    json params = {{"delta", std::string(120, 'x')}, {"index", 0}};
    auto start = Clock::now();
    for (int i = 0; i < kEvents; ++i) {
        params["index"] = i;
        store.value()->append_event(run_id, "message.delta", params);
    }
    double write_s = std::chrono::duration<double>(Clock::now() - start).count();

    std::int64_t seen = 0;
    start = Clock::now();
    store.value()->for_each_event(run_id, 0, [&](const StoredEvent&) {
        ++seen;
        return true;
    });
    double replay_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();

    std::printf("events persisted: %d in %.2f s = %.0f events/s (one append each, WAL)\n", kEvents, write_s, kEvents / write_s);
    std::printf("replay of %lld events on subscribe: %.1f ms\n", static_cast<long long>(seen), replay_ms);
    std::printf("BENCH_JSON {\"events_per_second\":%.0f,\"replay_50k_ms\":%.1f}\n", kEvents / write_s, replay_ms);
    fs::remove_all(dir);
    return 0;
}
