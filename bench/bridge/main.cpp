// bench-bridge: the command bridge measured in a real web view, then a bare WebKitGTK baseline in
// the same process, printed side by side. Run under a display: xvfb-run -a build/dev/bench/bench-bridge
//
// The framework phase serves its own page (page/index.html + page/bench.js) from an in-memory
// asset table with a script-src 'self' policy; its commands are granted to window "main". The
// page measures everything with performance.now() and hands the results back with bench_report.
// The bare message handler and the bare scheme are added to the same web view too, so that the
// page times the command round trip beside both bare paths in alternating blocks of one run.

#include "bare.h"
#include "bench_common.h"
#include "bench_pages.h"

#include "framework/application.h"
#include "framework/args.h"
#include "framework/assets.h"
#include "framework/ipc.h"
#include "framework/main_thread.h"
#include "framework/webview_ipc.h"
#include "base/unique_fd.h"

#include <fmt/format.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <fcntl.h>
#include <unistd.h>

namespace {

namespace fw = vantorelle::framework;
using vantorelle::json;
using vantorelle::ordered_json;

// Limit for the whole process, both phases together; the thread started in main exits with status
// 1 when it runs out.
constexpr auto kWatchdog = std::chrono::minutes(20);
// Producers wait while this much is queued for the page and not yet handed over.
constexpr std::uint64_t kHighWater = 16 * bench::kMiB;

// Targets the bridge is measured against (printed, not enforced): the framework's round trip
// within this factor of the faster bare path timed beside it in the same web view; bytes as
// multiples of a path measured in the same run (a 64 MiB bytes answer against the bare custom
// scheme's answer and against the framework's own channel carrying the same bytes in 64 KiB
// frames, in alternating runs; channel bytes against the bare evaluate_javascript push).
constexpr double kTargetRoundTripFactor = 1.1;
// A lower bound on bytes answer over bare scheme answer: 5000 MB/s against 1000 MB/s just meets
// it.
constexpr double kTargetRawBytesRatio = 5;
// Also a lower bound, but below 1, so the bytes answer may be slower than the channel: 1000 MB/s
// against 3000 MB/s is 0.33 and meets it.
constexpr double kTargetBytesToChannelRatio = 0.25;
constexpr double kTargetChannelRatio = 2;

// bench_context uses this list both as the known commands and as the grant to window "main". A
// command added to handle_command needs its name here too.
const std::vector<std::string> kCommands = {"bench_echo",  "bench_text",  "bench_bytes", "bench_file",
                                            "bench_stream", "bench_small", "bench_stats", "bench_report"};

// Set first thing in main; seconds_since_start measures from it, so reported times include
// building the pattern and its file.
std::chrono::steady_clock::time_point g_started;
// Filled by the bench_report command before the bare baseline starts, and read by print_report
// once that baseline has finished.
json g_framework_results;
// The bytes commands' own work (building the answer's buffer), for the stage figures.
std::atomic<std::uint64_t> g_command_buffers{0};
// A running total in microseconds that is never reset. bench_stats exposes it in milliseconds and
// the report takes the difference between two readings.
std::atomic<std::uint64_t> g_command_buffer_us{0};
// The pattern in a file (unlinked, open for the process's life), for answers from a file.
int g_pattern_file = -1;

// Writes the pattern to a temporary file and returns its descriptor, or -1 on failure. The name is
// removed at once, while the open descriptor keeps the data, so nothing stays in /tmp however the
// process ends.
int pattern_file() {
    char path[] = "/tmp/bench-bridge-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return -1;
    unlink(path);
    const std::string& p = bench::pattern();
    if (!vantorelle::write_all(fd, p)) {
        close(fd);
        return -1;
    }
    return fd;
}

double seconds_since_start() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - g_started).count();
}

// Blocks a producer thread by polling every 100 microseconds until the queue is back at kHighWater
// or below. The alive test lets the producer go on when the channel has died, since its queue
// might never drain. The check comes before a send, so the queue can pass the limit by what is
// sent between two checks.
void pace(const fw::Channel& channel) {
    while (channel.queued_bytes() > kHighWater && channel.alive())
        std::this_thread::sleep_for(std::chrono::microseconds(100));
}

// Byte messages: each starts with its index (u32 little-endian), then the pattern from offset 4.
void produce_bytes(fw::Channel channel, std::size_t size, std::uint32_t count) {
    // The size must not exceed the pattern's length, since each message copies that many bytes
    // from its start; bench_stream checks this before it starts the thread.
    const std::string& p = bench::pattern();
    for (std::uint32_t i = 0; i < count; ++i) {
        pace(channel);
        std::string message(p.data(), size);
        // The lowest byte goes first: index 258 is written as 2, 1, 0, 0. The second condition
        // keeps the loop inside messages shorter than four bytes.
        for (int b = 0; b < 4 && static_cast<std::size_t>(b) < size; ++b)
            message[static_cast<std::size_t>(b)] = static_cast<char>((i >> (8 * b)) & 0xff);
        // A refused send ends the producer, and its detached thread with it.
        if (!channel.send_bytes(std::move(message))) return;
    }
}

void produce_small(fw::Channel channel, std::uint32_t count) {
    for (std::uint32_t i = 0; i < count; ++i) {
        // The queue is looked at once per 1024 messages, to keep that cost out of most sends. For
        // 100000 messages that is 98 checks, at indices 0, 1024 and so on up to 99328.
        if ((i & 1023) == 0) pace(channel);
        if (!channel.send(json{{"i", i}})) return;
    }
}

// Formats a number with a format chosen at run time, and gives "-" for anything else, so a figure
// the page did not deliver still leaves a readable report.
std::string fmt_value(const json& v, const char* format) {
    if (!v.is_number()) return "-";
    return fmt::format(fmt::runtime(format), v.get<double>());
}

// Follows the keys down through nested objects and returns a copy of what it finds. A key that is
// absent, or a step into something that is not an object, gives null instead of an exception,
// which is why the report can look up figures without checking each level first.
json at(const json& root, std::initializer_list<const char*> path) {
    const json* node = &root;
    for (const char* key : path) {
        if (!node->is_object() || !node->contains(key)) return json();
        node = &(*node)[key];
    }
    return *node;
}

// Takes its argument by value because it sorts it. With an even number of values it returns the
// upper of the middle two: 1, 2, 3, 4 gives 3. NaN would break the sort's ordering, so callers
// filter it out or pass parsed numbers, and an empty list gives NaN.
double median_of(std::vector<double> values) {
    if (values.empty()) return std::nan("");
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// One stage's time in one run: what the host's figures gained between before and after.
double stage_delta(const json& run, const char* stage, const char* field = "total_ms") {
    const json before = at(run, {"stages", "before", "delivery", stage, field});
    const json after = at(run, {"stages", "after", "delivery", stage, field});
    if (!before.is_number() || !after.is_number()) return std::nan("");
    return after.get<double>() - before.get<double>();
}

// Like stage_delta, but for counters that sit directly under "delivery" rather than inside a
// stage's object.
double count_delta(const json& run, const char* what) {
    const json before = at(run, {"stages", "before", "delivery", what});
    const json after = at(run, {"stages", "after", "delivery", what});
    if (!before.is_number() || !after.is_number()) return std::nan("");
    return after.get<double>() - before.get<double>();
}

// The time spent filling answer buffers, taken from bench_stats' own total, which lies beside
// "delivery" and not within it.
double buffer_delta(const json& run) {
    const json before = at(run, {"stages", "before", "command_buffer_ms"});
    const json after = at(run, {"stages", "after", "command_buffer_ms"});
    if (!before.is_number() || !after.is_number()) return std::nan("");
    return after.get<double>() - before.get<double>();
}

// Runs without a numeric rate are skipped, so the result can be shorter than the input; input that
// is not an array gives an empty list.
std::vector<double> rates_of(const json& runs) {
    std::vector<double> out;
    if (runs.is_array())
        for (const auto& r : runs)
            if (r.contains("mb_per_s") && r["mb_per_s"].is_number()) out.push_back(r["mb_per_s"].get<double>());
    return out;
}

std::string list_of(const std::vector<double>& values, const char* format) {
    std::string out;
    for (double v : values) out += (out.empty() ? "" : " ") + fmt::format(fmt::runtime(format), v);
    return out;
}

// Median over the runs of a per-run figure.
template <typename F>
double median_over(const json& runs, F figure) {
    // Figures that come out as NaN are dropped, so one incomplete run does not spoil the median.
    // If none is left, median_of returns NaN and the report shows a dash or skips the line.
    std::vector<double> values;
    if (runs.is_array())
        for (const auto& r : runs) {
            double v = figure(r);
            if (!std::isnan(v)) values.push_back(v);
        }
    return median_of(values);
}

// What the report could not find among the figures it needs: the bench then fails.
std::vector<std::string> g_missing;

// Notes the figure's name in g_missing when the value is NaN, zero or negative, and returns it
// unchanged so that printing goes on. A single entry is enough to make the process exit with
// status 1.
double required(double value, const char* what) {
    if (std::isnan(value) || !(value > 0)) g_missing.emplace_back(what);
    return value;
}

void print_stage(const char* what, double ms) {
    std::printf("    %-60s %9s ms\n", what, std::isnan(ms) ? "-" : fmt::format("{:.1f}", ms).c_str());
}

// Prints the 64 MiB comparison: rates first, then where the time of a bytes answer, a file answer
// and a channel run went, then the ratios to the targets. Its calls to required add to g_missing,
// so it has to run before print_report looks at that list.
void print_alternating(const json& alt) {
    const json& framework = at(alt, {"framework"});
    const json& bare = at(alt, {"bare"});
    const json& channel = at(alt, {"channel"});
    const json& file = at(alt, {"file"});
    const auto fr = rates_of(framework), br = rates_of(bare), cr = rates_of(channel), lr = rates_of(file);
    std::printf("\n64 MiB in alternating runs in the framework's web view (%zu runs each; MB/s, medians):\n", fr.size());
    const double f_med = required(median_of(fr), "the bytes answer's runs");
    const double b_med = required(median_of(br), "the bare scheme's runs");
    const double c_med = required(median_of(cr), "the channel's runs");
    std::printf("  bytes answer (bench_bytes, resolve_bytes):   %8.0f   (runs: %s)\n", f_med, list_of(fr, "{:.0f}").c_str());
    std::printf("  bare custom-scheme answer, same bytes:       %8.0f   (runs: %s)\n", b_med, list_of(br, "{:.0f}").c_str());
    std::printf("  channel, 1024 frames of 64 KiB, pipelined:   %8.0f   (runs: %s)\n", c_med, list_of(cr, "{:.0f}").c_str());
    const double l_med = required(median_of(lr), "the file answer's runs");
    std::printf("  bytes answer from a file (resolve_file):     %8.0f   (runs: %s)\n", l_med, list_of(lr, "{:.0f}").c_str());

    std::printf("  stages of one bytes answer (median of the runs; sums over its pieces, which overlap):\n");
    print_stage("the command's buffer (host)", median_over(framework, buffer_delta));
    // The number of pieces is itself a median over the runs, and it is only used in the label of
    // the next stage.
    const double pieces = median_over(framework, [](const json& r) { return count_delta(r, "answer_pieces"); });
    print_stage(fmt::format("copy into shared memory (host, {:.0f} pieces)", pieces).c_str(),
                median_over(framework, [](const json& r) { return stage_delta(r, "answer_prepare"); }));
    print_stage("messages, host sent -> web process has it",
                median_over(framework, [](const json& r) { return stage_delta(r, "answer_message"); }));
    print_stage("the page's array allocated (web process)",
                median_over(framework, [](const json& r) { return stage_delta(r, "answer_array"); }));
    print_stage("copy into the page's array (web process)",
                median_over(framework, [](const json& r) { return stage_delta(r, "answer_copy"); }));
    print_stage("acknowledgements, web process -> host",
                median_over(framework, [](const json& r) { return stage_delta(r, "answer_reply"); }));
    print_stage("shared -> last piece acknowledged (wall)",
                median_over(framework, [](const json& r) { return stage_delta(r, "answer_transfer"); }));
    const double total = median_over(framework, [](const json& r) { return r.value("ms", std::nan("")); });
    print_stage("in the page, invoke -> Uint8Array (wall)", total);
    // What the bridge itself took: the whole, less the command's own buffer and the page's array
    // (both fresh memory, whose first touch is a page fault per page).
    const double own = median_over(framework, [](const json& r) {
        return r.value("ms", std::nan("")) - buffer_delta(r) - stage_delta(r, "answer_array");
    });
    print_stage("the bridge's own part: the whole less the buffer and the array", own);
    // 64 MiB is about 67.1 MB, so 20 ms would print as 3355 MB/s. The condition is false for NaN
    // as well as for zero or less, which also avoids dividing by zero.
    if (own > 0) std::printf("    (that part alone: %.0f MB/s)\n", 64.0 * bench::kMiB / 1e6 / (own / 1000));
    std::printf("  stages of one bytes answer from a file (median of the runs):\n");
    print_stage("the web process: the page's array allocated",
                median_over(file, [](const json& r) { return stage_delta(r, "answer_array"); }));
    print_stage("the web process: read from the file into it",
                median_over(file, [](const json& r) { return stage_delta(r, "answer_copy"); }));
    print_stage("in the page, invoke -> Uint8Array (wall)",
                median_over(file, [](const json& r) { return r.value("ms", std::nan("")); }));

    std::printf("  stages of one channel run (median of the runs; sums over its batches, which overlap):\n");
    // Median number of times an event occurred per channel run, such as batches sent or flushes
    // held back.
    auto count = [&](const char* what) { return median_over(channel, [&](const json& r) { return count_delta(r, what); }); };
    std::printf("    batches %.0f (in shared memory %.0f, inline %.0f, in files of their own %.0f), frames %.0f; flushes held "
                "by the batches in flight %.0f\n",
                count("batches"), count("batches_in_ring"), count("batches_inline"), count("batches_in_files"),
                count("batch_frames"), count("flushes_held"));
    // Prints one delivery stage of the channel runs: the first argument is the label shown, the
    // second the key under which the host's figures keep it.
    auto stage = [&](const char* what, const char* key) {
        print_stage(what, median_over(channel, [&](const json& r) { return stage_delta(r, key); }));
    };
    stage("frames into shared memory (host)", "batch_prepare");
    stage("messages, host sent -> web process has it", "batch_message");
    stage("the page's ArrayBuffer allocated (web process)", "batch_array");
    stage("copy into it (web process)", "batch_copy");
    stage("the page's handling (channel callbacks)", "batch_page");
    stage("acknowledgements, web process -> host", "batch_reply");
    stage("round trips, sent -> acknowledged", "batch_round_trip");
    print_stage("in the page, first invoke -> last frame (wall)",
                median_over(channel, [](const json& r) { return r.value("ms", std::nan("")); }));

    std::printf("  ratios of the same run (medians):\n");
    // NaN has to be ruled out along with a zero divisor; otherwise the line would claim "not met"
    // for a figure that was never measured.
    if (!std::isnan(f_med) && !std::isnan(b_med) && b_med > 0)
        std::printf("    bytes answer / bare custom scheme: %.2f (target >= %.2f: %s)\n", f_med / b_med, kTargetRawBytesRatio,
                    f_med >= kTargetRawBytesRatio * b_med ? "met" : "not met");
    if (!std::isnan(f_med) && !std::isnan(c_med) && c_med > 0)
        std::printf("    bytes answer / channel of 64 KiB frames: %.2f (target >= %.2f: %s)\n", f_med / c_med,
                    kTargetBytesToChannelRatio, f_med >= kTargetBytesToChannelRatio * c_med ? "met" : "not met");
}

// Prints the whole report from g_framework_results and the bare page's results, ending with one
// line of JSON data. It also records absent figures in g_missing, so the exit status can be
// decided only after it returns.
void print_report(const json& bare) {
    const json& f = g_framework_results;
    std::printf("\n== bridge bench (MB = 10^6 bytes; times measured in the page with performance.now()) ==\n");
    if (f.contains("error")) std::printf("framework page error: %s\n", f["error"].get<std::string>().c_str());
    if (bare.contains("error")) std::printf("bare page error: %s\n", bare["error"].get<std::string>().c_str());

    std::printf("framework delivery path: %s\n", at(f, {"delivery"}).is_string() ? f["delivery"].get<std::string>().c_str() : "-");
    // A delivery path other than "extension", or none at all, counts as a missing figure and fails
    // the bench.
    if (at(f, {"delivery"}) != json("extension")) g_missing.emplace_back("the web process extension (delivery path)");
    auto rt = at(f, {"round_trip"});
    std::printf("command round trip (bench_echo, %s calls): median %s ms, p99 %s ms, mean %s ms\n",
                fmt_value(at(rt, {"count"}), "{:.0f}").c_str(), fmt_value(at(rt, {"median_ms"}), "{:.3f}").c_str(),
                fmt_value(at(rt, {"p99_ms"}), "{:.3f}").c_str(), fmt_value(at(rt, {"mean_ms"}), "{:.3f}").c_str());
    {
        auto c = at(f, {"channel_4k"});
        std::printf("channel bytes (%s x %s B, background thread): %s MB/s, %s messages/s, %s ms\n",
                    fmt_value(at(c, {"messages"}), "{:.0f}").c_str(), fmt_value(at(c, {"message_bytes"}), "{:.0f}").c_str(),
                    fmt_value(at(c, {"mb_per_s"}), "{:.0f}").c_str(), fmt_value(at(c, {"messages_per_s"}), "{:.0f}").c_str(),
                    fmt_value(at(c, {"ms"}), "{:.1f}").c_str());
    }
    // Both names are keys under "large_json": one run lets the transport choose its path, the
    // other uses the custom scheme throughout.
    for (const char* way : {"framework", "scheme"}) {
        auto lj = at(f, {"large_json", way});
        std::printf("4 MiB JSON %s: answer %s MB/s, request %s MB/s\n",
                    std::string_view(way) == "framework" ? "by the transport's choice" : "by the custom scheme throughout",
                    fmt_value(at(lj, {"answer_mb_per_s"}), "{:.0f}").c_str(),
                    fmt_value(at(lj, {"request_mb_per_s"}), "{:.0f}").c_str());
    }
    auto sm = at(f, {"small_messages"});
    std::printf("small JSON channel messages (%s): %s messages/s, %s ms\n", fmt_value(at(sm, {"messages"}), "{:.0f}").c_str(),
                fmt_value(at(sm, {"messages_per_s"}), "{:.0f}").c_str(), fmt_value(at(sm, {"ms"}), "{:.1f}").c_str());

    auto brt = at(bare, {"round_trip"});
    std::printf("page clock: performance.now() steps of %s ms, %s spins per step (sub-step times by spinning to the next step)\n",
                fmt_value(at(rt, {"clock_step_ms"}), "{:.3f}").c_str(), fmt_value(at(rt, {"spins_per_step"}), "{:.0f}").c_str());
    // Joins all sizes of a sweep into one line. Sizes arrive in bytes and are shown in MiB, while
    // rates stay in units of 10^6 bytes per second.
    auto sweep = [](const char* what, const json& points) {
        std::string line;
        if (points.is_array())
            for (const auto& s : points)
                line += fmt::format(" {} MiB {:.0f} MB/s;", s.value("bytes", 0.0) / bench::kMiB, s.value("mb_per_s", 0.0));
        std::printf("%s bytes answer by size:%s\n", what, line.c_str());
    };
    sweep("framework", at(f, {"bytes_sweep"}));
    sweep("bare (its own web view)", at(bare, {"raw_bytes", "sweep"}));
    auto bb = at(bare, {"raw_bytes"});
    auto bp = at(bare, {"evaluate_push"});
    // The wall time per call needs no clock correction: the figure to trust on a busy machine.
    auto wall_per_call = [](const json& trip) -> json {
        // 10000 calls in 2500 ms give 0.25 ms per call. A count of zero gives null instead of a
        // division by zero.
        if (at(trip, {"wall_ms"}).is_number() && at(trip, {"count"}).is_number() && trip["count"].get<double>() > 0)
            return trip["wall_ms"].get<double>() / trip["count"].get<double>();
        return json();
    };
    auto print_trip = [&](const char* what, const json& trip) {
        // A path that failed in the page carries an error text in place of its timings; that text
        // is printed and the report continues.
        if (trip.contains("error")) {
            std::printf("%s round trip: %s\n", what, trip["error"].get<std::string>().c_str());
            return;
        }
        json per_call = wall_per_call(trip);
        std::printf("%s round trip: median %s ms, p99 %s ms, mean %s ms, wall time per call %s ms\n", what,
                    fmt_value(at(trip, {"median_ms"}), "{:.3f}").c_str(), fmt_value(at(trip, {"p99_ms"}), "{:.3f}").c_str(),
                    fmt_value(at(trip, {"mean_ms"}), "{:.3f}").c_str(), fmt_value(per_call, "{:.3f}").c_str());
    };
    auto svm = at(f, {"same_view_message_round_trip"});
    auto svs = at(f, {"same_view_scheme_round_trip"});
    std::printf("round trips in the framework's web view, in alternating blocks:\n");
    print_trip("  framework command (bench_echo)", rt);
    print_trip("  bare script-message handler with reply", svm);
    print_trip("  bare custom-scheme POST", svs);
    // Starts as null, so the first path with a number is taken and the other replaces it only if
    // it is faster. If neither has one, it stays null and no ratio is printed.
    json fastest_bare;
    for (const json& w : {wall_per_call(svm), wall_per_call(svs)})
        if (w.is_number() && (!fastest_bare.is_number() || w.get<double>() < fastest_bare.get<double>())) fastest_bare = w;
    json framework_wall = wall_per_call(rt);
    if (framework_wall.is_number() && fastest_bare.is_number() && fastest_bare.get<double>() > 0) {
        // Lower is better here: 0.21 ms against 0.20 ms is 1.05 and meets the target of 1.1, while
        // 0.24 ms is 1.20 and does not.
        double ratio = framework_wall.get<double>() / fastest_bare.get<double>();
        std::printf("  framework / faster bare path (wall time per call): %.2f (target <= %.2f: %s)\n", ratio,
                    kTargetRoundTripFactor, ratio <= kTargetRoundTripFactor ? "met" : "not met");
    }
    std::printf("round trips in the bare web view (its own context), in alternating blocks:\n");
    print_trip("  bare custom-scheme POST", brt);
    auto bmt = at(bare, {"message_round_trip"});
    print_trip("  bare script-message handler with reply", bmt);
    std::printf("bare web view: custom-scheme 64 MiB answer (length known): best %s MB/s, median %s MB/s\n",
                fmt_value(at(bb, {"best_mb_per_s"}), "{:.0f}").c_str(), fmt_value(at(bb, {"median_mb_per_s"}), "{:.0f}").c_str());
    std::printf("bare web view: evaluate_javascript base64 push (64 x 1 MiB, %s base64 decode): %s MB/s\n",
                at(bp, {"native_base64"}).is_boolean() && at(bp, {"native_base64"}).get<bool>() ? "native" : "atob",
                fmt_value(at(bp, {"mb_per_s"}), "{:.0f}").c_str());

    const json alt = at(f, {"alternating"});
    print_alternating(alt);
    // With no usable runs this holds NaN, which is a number and not null, so the table below has
    // to test for NaN as well.
    const json channel_64k = median_of(rates_of(at(alt, {"channel"})));
    const json bytes_64m = median_of(rates_of(at(alt, {"framework"})));
    const json bare_64m = median_of(rates_of(at(alt, {"bare"})));

    // One line of the table. The bare column holds whatever the row is compared with, which in one
    // row is the framework's own channel; a row without target_ratio shows a dash as its target.
    struct Row {
        const char* path;
        json framework, bare;
        const char* format;
        std::optional<double> target_ratio = std::nullopt;  // framework / bare at least this
    };
    // Finds the rate measured at exactly this size. Comparing doubles for equality works because
    // whole byte counts of this magnitude are represented exactly. A size that was not measured
    // gives null.
    auto at_size = [](const json& points, double size) {
        if (points.is_array())
            for (const auto& s : points)
                if (s.value("bytes", 0.0) == size) return s.value("mb_per_s", json());
        return json();
    };
    // Each row picks its own partner, so the same framework figure appears more than once: the
    // round trip is set against the message handler and the POST, from the same web view and from
    // the bare one.
    std::vector<Row> rows = {
        {"round trip wall/call (ms) [same view: msg]", wall_per_call(rt), wall_per_call(svm), "{:.3f}"},
        {"round trip wall/call (ms) [same view: POST]", wall_per_call(rt), wall_per_call(svs), "{:.3f}"},
        {"round trip median (ms)", at(rt, {"median_ms"}), at(brt, {"median_ms"}), "{:.3f}"},
        {"round trip p99 (ms)", at(rt, {"p99_ms"}), at(brt, {"p99_ms"}), "{:.3f}"},
        {"round trip median (ms) [bare: message]", at(rt, {"median_ms"}), at(bmt, {"median_ms"}), "{:.3f}"},
        {"round trip p99 (ms) [bare: message]", at(rt, {"p99_ms"}), at(bmt, {"p99_ms"}), "{:.3f}"},
        {"round trip mean (ms)", at(rt, {"mean_ms"}), at(brt, {"mean_ms"}), "{:.3f}"},
        {"round trip mean (ms) [bare: message]", at(rt, {"mean_ms"}), at(bmt, {"mean_ms"}), "{:.3f}"},
        {"bytes answer 4 MiB (MB/s) [bare view]", at_size(at(f, {"bytes_sweep"}), 4 * bench::kMiB),
         at_size(at(bb, {"sweep"}), 4 * bench::kMiB), "{:.0f}"},
        {"bytes answer 16 MiB (MB/s) [bare view]", at_size(at(f, {"bytes_sweep"}), 16 * bench::kMiB),
         at_size(at(bb, {"sweep"}), 16 * bench::kMiB), "{:.0f}"},
        {"bytes answer 64 MiB median (MB/s) [same view]", bytes_64m, bare_64m, "{:.0f}", kTargetRawBytesRatio},
        {"bytes answer 64 MiB median (MB/s) [channel]", bytes_64m, channel_64k, "{:.0f}", kTargetBytesToChannelRatio},
        {"channel 4 KiB (MB/s) [bare: eval push]", at(f, {"channel_4k", "mb_per_s"}), at(bp, {"mb_per_s"}), "{:.0f}",
         kTargetChannelRatio},
        {"channel 64 KiB (MB/s) [bare: eval push]", channel_64k, at(bp, {"mb_per_s"}), "{:.0f}", kTargetChannelRatio},
        {"small messages (msg/s)", at(sm, {"messages_per_s"}), json(), "{:.0f}"},
    };
    std::printf("\n%-48s | %10s | %10s | %6s | %s\n", "path", "framework", "baseline", "ratio", "target");
    // The column widths plus three characters for each separator, with 20 left for the target
    // text: 106 dashes.
    std::printf("%s\n", std::string(48 + 3 + 10 + 3 + 10 + 3 + 6 + 3 + 20, '-').c_str());
    for (const auto& row : rows) {
        // A ratio needs two real numbers and a divisor above zero. Otherwise both the ratio and
        // the target show a dash, as for small messages, which have no baseline.
        const bool both = row.framework.is_number() && row.bare.is_number() && !std::isnan(row.framework.get<double>()) &&
                          !std::isnan(row.bare.get<double>()) && row.bare.get<double>() > 0;
        std::string ratio = both ? fmt::format("{:.2f}", row.framework.get<double>() / row.bare.get<double>()) : "-";
        std::string target = "-";
        if (row.target_ratio && both) {
            // Higher is better in the rows that have a target: with a ratio of 2, 900 MB/s against
            // 400 MB/s is met, since 900 is at least 800.
            bool met = row.framework.get<double>() >= *row.target_ratio * row.bare.get<double>();
            target = fmt::format(">= {:.2f}x {}", *row.target_ratio, met ? "(met)" : "(not met)");
        }
        std::printf("%-48s | %10s | %10s | %6s | %s\n", row.path, fmt_value(row.framework, row.format).c_str(),
                    fmt_value(row.bare, row.format).c_str(), ratio.c_str(), target.c_str());
    }
    std::printf("(ratio = framework / baseline; for times lower is better, for rates higher; [same view]: the bare scheme "
                "in the framework's web view, alternating with it; [channel]: the framework's channel, alternating)\n");
    std::printf("total run time: %.1f s\n", seconds_since_start());
    if (!g_missing.empty()) {
        std::string list;
        for (const auto& m : g_missing) list += (list.empty() ? "" : "; ") + m;
        std::printf("bench-bridge: FAILED: missing figures: %s\n", list.c_str());
    }

    // An ordered object keeps the keys in the order they are assigned here.
    ordered_json out;
    out["framework"] = g_framework_results;
    out["bare"] = bare;
    out["targets"] = {{"round_trip_within_factor_of_faster_bare_path", kTargetRoundTripFactor},
                      {"bytes_answer_ratio_at_least", kTargetRawBytesRatio},
                      {"bytes_answer_to_channel_ratio_at_least", kTargetBytesToChannelRatio},
                      {"channel_bytes_ratio_at_least", kTargetChannelRatio}};
    // Read again here, so it can be slightly more than the run time printed above.
    out["seconds"] = seconds_since_start();
    std::printf("BENCH_JSON %s\n", vantorelle::dump_json(out).c_str());
    std::fflush(stdout);
}

// Dispatches one command by name and returns true once it has been answered, whether resolved or
// rejected; an unknown name returns false without an answer. The "return reject(...), true" form
// rejects and reports the command as handled in one statement, so later code cannot answer a
// second time.
bool handle_command(fw::Invocation& call) {
    const std::string& name = call.command;
    if (name == "bench_echo") {
        // Answered inline on the main thread.
        call.responder.resolve(json{{"n", call.args.contains("n") ? call.args["n"] : json()}});
        return true;
    }
    if (name == "bench_text") {
        auto size = fw::read_arg<std::uint32_t>(call, "size");
        if (!size) return call.responder.reject(size.error()), true;
        // Sizes arrive as 32-bit numbers, so without this limit a page could ask for a text of up
        // to 4 GiB.
        if (*size > bench::kPatternBytes) return call.responder.reject("size too large"), true;
        // A run of 'a' needs no escaping in JSON, so the encoded text is as long as the size asked
        // for.
        call.responder.resolve(json{{"text", std::string(*size, 'a')}});
        return true;
    }
    if (name == "bench_bytes") {
        auto size = fw::read_arg<std::uint32_t>(call, "size");
        if (!size) return call.responder.reject(size.error()), true;
        if (*size > bench::kPatternBytes) return call.responder.reject("size too large"), true;
        // A fresh buffer per answer, as a command producing bytes has, made as the framework
        // offers it to such commands (the bare scheme makes a plain one).
        const auto t0 = std::chrono::steady_clock::now();
        std::string bytes = fw::bytes_answer_buffer(*size);
        // The pattern is copied inside the timed section, so the figure covers both obtaining the
        // buffer and filling it, but not the sending that follows.
        bytes.append(bench::pattern().data(), *size);
        g_command_buffer_us += static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count());
        ++g_command_buffers;
        // The string is moved, so the answer does not cost another copy of up to 64 MiB here.
        call.responder.resolve_bytes(std::move(bytes));
        return true;
    }
    if (name == "bench_file") {
        // The first `size` bytes of the pattern answered from an open file, as a download is.
        auto size = fw::read_arg<std::uint32_t>(call, "size");
        if (!size) return call.responder.reject(size.error()), true;
        if (*size > bench::kPatternBytes || g_pattern_file < 0) return call.responder.reject("no such file"), true;
        // resolve_file is given a descriptor of its own, so g_pattern_file stays open for later
        // calls. The duplicate is also marked close-on-exec.
        vantorelle::UniqueFd fd(fcntl(g_pattern_file, F_DUPFD_CLOEXEC, 0));
        if (!fd) return call.responder.reject("cannot open the file"), true;
        call.responder.resolve_file(std::move(fd), *size);
        return true;
    }
    if (name == "bench_stream") {
        auto channel = fw::read_arg<fw::Channel>(call, "channel");
        if (!channel) return call.responder.reject(channel.error()), true;
        auto size = fw::read_arg<std::uint32_t>(call, "size");
        if (!size) return call.responder.reject(size.error()), true;
        auto count = fw::read_arg<std::uint32_t>(call, "count");
        if (!count) return call.responder.reject(count.error()), true;
        // The lower limit leaves room for the four-byte index at the start of each message; the
        // upper one keeps produce_bytes within the pattern.
        if (*size < 4 || *size > bench::kPatternBytes) return call.responder.reject("size out of range"), true;
        // The producer has a thread of its own because pace sleeps, which would otherwise stall
        // the thread handling commands. It starts before the call is answered, so messages may be
        // queued ahead of the reply. Nothing joins it: it ends after its count, or when a send is
        // refused.
        std::thread(produce_bytes, *channel, std::size_t{*size}, *count).detach();
        call.responder.resolve(json(nullptr));
        return true;
    }
    if (name == "bench_small") {
        auto channel = fw::read_arg<fw::Channel>(call, "channel");
        if (!channel) return call.responder.reject(channel.error()), true;
        auto count = fw::read_arg<std::uint32_t>(call, "count");
        if (!count) return call.responder.reject(count.error()), true;
        // As with bench_stream, production moves to a detached thread and the call is answered
        // without waiting for it.
        std::thread(produce_small, *channel, *count).detach();
        call.responder.resolve(json(nullptr));
        return true;
    }
    if (name == "bench_stats") {
        json out;
        // Without a web view the delivery figures are null, and the differences the report takes
        // from them come out as NaN.
        out["delivery"] = call.webview ? json(fw::to_json(call.webview->delivery_stats())) : json();
        out["command_buffers"] = g_command_buffers.load();
        // Converts microseconds to milliseconds: 1500 becomes 1.5.
        out["command_buffer_ms"] = static_cast<double>(g_command_buffer_us.load()) / 1000.0;
        call.responder.resolve(out);
        return true;
    }
    if (name == "bench_report") {
        // Stored before the baseline is posted, because print_report and the exit status both
        // depend on it.
        g_framework_results = call.args;
        call.responder.resolve(json(nullptr));
        std::printf("framework phase done after %.1f s; starting the bare baseline\n", seconds_since_start());
        std::fflush(stdout);
        // Posted rather than called directly, so that opening the second window is queued as
        // separate main-thread work and not nested in this command.
        fw::MainThread::post([] {
            bench::run_bare_baseline([](json bare) {
                print_report(bare);
                // Evaluated after print_report, which is what fills g_missing. An error from
                // either page or one absent figure gives status 1.
                bool failed = g_framework_results.contains("error") || bare.contains("error") || !g_missing.empty();
                fw::Application::instance().exit(failed ? 1 : 0);
            });
        });
        return true;
    }
    return false;
}

// The context uses the table held by assets, which main creates before the application and keeps
// in scope for as long as the application exists.
fw::Context bench_context(const fw::OwnedAssetTable& assets) {
    fw::Context context;
    context.identity = {"Vantorelle Bridge Bench", "bench-bridge", "1.0.0", "com.merrowfeld.vantorelle.bench"};
    context.package = {"bench-bridge", "1.0.0", "Merrowfeld", "bridge benchmark", "bench-bridge"};
    // connect-src must name bare: for the page to reach the bare scheme in its own web view, and
    // ipc: for the framework's own requests.
    context.csp = {
        {"default-src", {"'self'"}},
        {"script-src", {"'self'"}},
        {"connect-src", {"ipc:", "bare:"}},
        {"object-src", {"'none'"}},
        {"base-uri", {"'self'"}},
    };
    context.assets = assets.table();
    context.capabilities.known_commands = kCommands;
    // The grant is tied to the label "main", which the window created in main's setup must carry
    // for its commands to be allowed.
    context.capabilities.grants = {fw::CapabilityGrant{"main", true, kCommands}};
    return context;
}

}  // namespace

// Prepares the pattern and its file, configures the application and runs the main loop. The phases
// then drive themselves: the page's bench_report starts the bare baseline, and that baseline's
// report ends the loop with the exit status.
int main() {
    g_started = std::chrono::steady_clock::now();
    // A separate thread, so that it still fires when the main thread hangs. It is detached and
    // simply ends with the process if the bench finishes in time.
    std::thread([] {
        std::this_thread::sleep_for(kWatchdog);
        std::fprintf(stderr, "bench-bridge: watchdog: no result after %lld s\n",
                     static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kWatchdog).count()));
        // _exit does not flush stdio buffers, so this keeps the output written so far, including
        // when it goes to a pipe.
        std::fflush(nullptr);
        _exit(1);
    }).detach();

    bench::pattern();  // built before any timing starts
    g_pattern_file = pattern_file();
    if (g_pattern_file < 0) {
        std::fprintf(stderr, "bench-bridge: cannot write the pattern file\n");
        return 1;
    }

    fw::OwnedAssetTable assets({
        {"/index.html", std::string(bench_pages::kFrameworkIndexHtml)},
        {"/bench.js", std::string(bench_pages::kFrameworkBenchJs)},
        {"/common.js", std::string(bench_pages::kCommonJs)},
    });
    fw::Application app(bench_context(assets));
    app.set_invoke_handler(handle_command);
    app.set_setup([](fw::Application& a) -> vantorelle::Result<void, std::string> {
        // The scheme is added to the context before the window exists, so it is in place when the
        // page makes its first request.
        bench::add_bare_scheme(a.web_context());
        fw::WindowOptions options;
        options.label = "main";
        options.path = "/index.html";
        options.title = "bridge bench";
        options.width = 480;
        options.height = 360;
        auto window = a.create_window(std::move(options));
        if (!window) return vantorelle::Err{std::move(window).error()};
        // The content manager belongs to the web view, so the handler can be added only once the
        // window has been created.
        bench::add_bare_handler(webkit_web_view_get_user_content_manager((*window)->web_view()));
        return {};
    });
    // A failed build prints its reason and ends with status 1 before the main loop starts.
    if (auto built = app.build(); !built) {
        std::fprintf(stderr, "bench-bridge: %s\n", built.error().c_str());
        return 1;
    }
    std::printf("bench-bridge: framework phase (3 x 10000 round trips, 4 MiB JSON both ways, bytes answers of 4-32 MiB, "
                "5 x (64 MiB bytes answer, 64 MiB bare scheme answer, 64 MiB channel), 64 MiB channel in 4 KiB, 100000 messages)\n");
    std::fflush(stdout);
    int code = app.run();
    std::fflush(nullptr);
    // Leaves without running static destructors, since detached threads may still be using the
    // pattern or the atomics. The flush above is needed for the same reason as in the watchdog.
    _exit(code);
}
