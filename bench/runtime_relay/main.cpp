// Runtime-to-page relay throughput for 200 B, 4 KiB and 1 MiB lines, beside a plain read of the
// same producer's output in this run, and the policy cost for 1 KiB and 1 MiB messages.

#include "agent_relay/message_policy.h"
#include "agent_relay/runtime_relay.h"
#include "base/json.h"

#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>

namespace fs = std::filesystem;
using namespace vantorelle;
using Clock = std::chrono::steady_clock;

namespace {

// Writes BENCH_LINES lines of BENCH_SIZE bytes each (plus "\n") and exits.
constexpr const char* kProducer = R"SH(#!/bin/bash
line=$(head -c "$BENCH_SIZE" /dev/zero | tr '\0' a)
if [ "$BENCH_SIZE" -le 65536 ]; then
  yes "$line" | head -n "$BENCH_LINES"
else
  for ((i = 0; i < BENCH_LINES; i++)); do printf '%s\n' "$line"; done
fi
)SH";

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

struct Figures {
    // Both rates divide by the same elapsed time. Megabytes are 10^6 bytes, and the newline that
    // ends each line is left out.
    double lines_per_s;
    double mb_per_s;
};

// Starts the relay on the producer script, then blocks until the relay's exit message arrives. The
// callback does the counting and this thread only waits.
Figures through_relay(const fs::path& program, std::size_t size, std::size_t lines) {
    std::mutex lock;
    std::condition_variable cv;
    bool done = false;
    std::size_t count = 0, bytes = 0;
    RuntimeRelayOptions o;
    o.program = program;
    o.environment = runtime_environment("");
    o.environment.push_back(fmt::format("BENCH_SIZE={}", size));
    o.environment.push_back(fmt::format("BENCH_LINES={}", lines));
    // The callback holds references to the locals above, so they are declared before `started` and
    // are destroyed after it.
    o.on_message = [&](std::string m) {
        std::lock_guard g(lock);
        // The exit message is matched by its exact text and is kept out of both totals. The
        // producer's lines hold only the letter a, so none can be taken for it.
        if (m == R"({"t":"exit"})") {
            done = true;
            cv.notify_all();
            return;
        }
        ++count;
        bytes += m.size();
    };
    // The clock starts before the process does, so start-up cost is part of the figure, as it is
    // in plain_read.
    auto t0 = Clock::now();
    auto started = RuntimeRelay::start(std::move(o));
    if (!started) {
        std::fprintf(stderr, "%s\n", started.error().c_str());
        std::exit(1);
    }
    // Declared after `started`, so the mutex is released before the relay is torn down and a late
    // callback can still take it.
    std::unique_lock g(lock);
    cv.wait(g, [&] { return done; });
    double s = seconds_since(t0);
    // A shortfall is reported but does not stop the run; the rates then use the lines that did
    // arrive.
    if (count != lines) std::fprintf(stderr, "relay lost lines: %zu of %zu\n", count, lines);
    return {count / s, bytes / s / 1e6};
}

Figures plain_read(const fs::path& program, std::size_t size, std::size_t lines) {
    std::string command = fmt::format("BENCH_SIZE={} BENCH_LINES={} {} agent serve --stdio", size, lines, program.string());
    auto t0 = Clock::now();
    FILE* pipe = ::popen(command.c_str(), "r");
    std::string buffer(64 * 1024, '\0');
    std::size_t bytes = 0;
    for (std::size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0;) bytes += n;
    ::pclose(pipe);
    double s = seconds_since(t0);
    // Each line read here carries a newline, so one byte per line is taken off to match the
    // relay's count: 500,000 lines of 200 B read as 100,500,000 bytes and count as 100,000,000.
    // The test keeps the unsigned subtraction from wrapping when too little was read.
    return {lines / s, bytes > lines ? (bytes - lines) / s / 1e6 : 0.0};
}

// The policy's view of the linked folders: none is linked.
struct NoLinkedFolders final : LinkedFolders {
    bool contains(const std::filesystem::path&) const override { return false; }
    void mark_used(const std::filesystem::path&) override {}
};

void policy_cost(std::size_t size) {
    RuntimePolicyContext context{"https://gateway.example", "/nonexistent-library", "/tmp/agent.db"};
    // The 80 bytes taken off leave room for the JSON around the text, which is 69 bytes long. A
    // size of 1024 gives 944 + 69 = 1013 bytes, and the report prints that real length.
    std::string line = R"({"t":"call","method":"startRun","id":1,"args":["thread",{"text":")" +
                       std::string(size > 80 ? size - 80 : 1, 'x') + R"("}]})";
    // Large messages get fewer rounds, so both sizes finish in reasonable time: about 20 MB in
    // total for 1 KiB and about 52 MB for 1 MiB.
    int rounds = size > 100000 ? 50 : 20000;
    auto t0 = Clock::now();
    std::size_t out = 0;
    // The result is dereferenced unchecked, so the message above must be one the policy accepts.
    // Summing the sizes makes use of every result.
    for (int i = 0; i < rounds; ++i) out += check_runtime_message(line, context, NoLinkedFolders{})->text.size();
    double s = seconds_since(t0);
    std::printf("policy %8zu B: %10.2f us/message  %8.1f MB/s  (%zu)\n", line.size(), s / rounds * 1e6,
                line.size() * double(rounds) / s / 1e6, out / rounds);
}

}  // namespace

int main() {
    std::string pattern = (fs::temp_directory_path() / "bench-relay-XXXXXX").string();
    fs::path dir(::mkdtemp(pattern.data()));
    fs::path program = dir / "vantorelle-runtime";
    // The temporary stream is flushed and closed at the end of this statement, so the script is
    // complete before anything runs it.
    std::ofstream(program) << kProducer;
    fs::permissions(program, fs::perms::owner_all);

    struct Shape {
        std::size_t size, lines;
    };
    for (Shape shape : {Shape{200, 500000}, Shape{4096, 100000}, Shape{1 << 20, 400}}) {
        Figures relay = through_relay(program, shape.size, shape.lines);
        Figures plain = plain_read(program, shape.size, shape.lines);
        std::printf("relay %8zu B lines: %10.0f lines/s %8.1f MB/s   plain pipe read: %10.0f lines/s %8.1f MB/s\n",
                    shape.size, relay.lines_per_s, relay.mb_per_s, plain.lines_per_s, plain.mb_per_s);
    }
    policy_cost(1024);
    policy_cost(1 << 20);
    std::error_code ec;
    fs::remove_all(dir, ec);
}
