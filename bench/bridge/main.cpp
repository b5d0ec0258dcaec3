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

#include <fmt/format.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

namespace fw = vantorelle::framework;
using vantorelle::json;
using vantorelle::ordered_json;

constexpr auto kWatchdog = std::chrono::minutes(5);
// Producers wait while this much is queued for the page and not yet handed over.
constexpr std::uint64_t kHighWater = 16 * bench::kMiB;

// Targets the bridge is measured against (printed, not enforced): the framework's round trip
// within this factor of the faster bare path timed beside it in the same web view; bytes as
// multiples of the bare path measured in the same run (bytes answers against the bare custom
// scheme's answer, channel bytes against the bare evaluate_javascript push).
constexpr double kTargetRoundTripFactor = 1.1;
constexpr double kTargetRawBytesRatio = 5;
constexpr double kTargetChannelRatio = 2;

const std::vector<std::string> kCommands = {"bench_echo", "bench_text", "bench_bytes", "bench_stream", "bench_small",
                                            "bench_report"};

std::chrono::steady_clock::time_point g_started;
json g_framework_results;

double seconds_since_start() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - g_started).count();
}

void pace(const fw::Channel& channel) {
    while (channel.queued_bytes() > kHighWater && channel.alive())
        std::this_thread::sleep_for(std::chrono::microseconds(100));
}

// Byte messages: each starts with its index (u32 little-endian), then the pattern from offset 4.
void produce_bytes(fw::Channel channel, std::size_t size, std::uint32_t count) {
    const std::string& p = bench::pattern();
    for (std::uint32_t i = 0; i < count; ++i) {
        pace(channel);
        std::string message(p.data(), size);
        for (int b = 0; b < 4 && static_cast<std::size_t>(b) < size; ++b)
            message[static_cast<std::size_t>(b)] = static_cast<char>((i >> (8 * b)) & 0xff);
        if (!channel.send_bytes(std::move(message))) return;
    }
}

void produce_small(fw::Channel channel, std::uint32_t count) {
    for (std::uint32_t i = 0; i < count; ++i) {
        if ((i & 1023) == 0) pace(channel);
        if (!channel.send(json{{"i", i}})) return;
    }
}

std::string fmt_value(const json& v, const char* format) {
    if (!v.is_number()) return "-";
    return fmt::format(fmt::runtime(format), v.get<double>());
}

json at(const json& root, std::initializer_list<const char*> path) {
    const json* node = &root;
    for (const char* key : path) {
        if (!node->is_object() || !node->contains(key)) return json();
        node = &(*node)[key];
    }
    return *node;
}

void print_report(const json& bare) {
    const json& f = g_framework_results;
    std::printf("\n== bridge bench (MB = 10^6 bytes; times measured in the page with performance.now()) ==\n");
    if (f.contains("error")) std::printf("framework page error: %s\n", f["error"].get<std::string>().c_str());
    if (bare.contains("error")) std::printf("bare page error: %s\n", bare["error"].get<std::string>().c_str());

    std::printf("framework delivery path: %s\n", at(f, {"delivery"}).is_string() ? f["delivery"].get<std::string>().c_str() : "-");
    auto rt = at(f, {"round_trip"});
    std::printf("command round trip (bench_echo, %s calls): median %s ms, p99 %s ms, mean %s ms\n",
                fmt_value(at(rt, {"count"}), "{:.0f}").c_str(), fmt_value(at(rt, {"median_ms"}), "{:.3f}").c_str(),
                fmt_value(at(rt, {"p99_ms"}), "{:.3f}").c_str(), fmt_value(at(rt, {"mean_ms"}), "{:.3f}").c_str());
    auto rb = at(f, {"raw_bytes"});
    std::string runs;
    if (rb.contains("runs"))
        for (const auto& r : rb["runs"]) runs += fmt::format(" {:.0f}", r.value("mb_per_s", 0.0));
    std::printf("raw bytes answer (64 MiB, resolve_bytes): best %s MB/s, median %s MB/s (runs:%s)\n",
                fmt_value(at(rb, {"best_mb_per_s"}), "{:.0f}").c_str(),
                fmt_value(at(rb, {"median_mb_per_s"}), "{:.0f}").c_str(), runs.c_str());
    for (const char* key : {"channel_4k", "channel_64k"}) {
        auto c = at(f, {key});
        std::printf("channel bytes (%s x %s B, background thread): %s MB/s, %s messages/s, %s ms\n",
                    fmt_value(at(c, {"messages"}), "{:.0f}").c_str(), fmt_value(at(c, {"message_bytes"}), "{:.0f}").c_str(),
                    fmt_value(at(c, {"mb_per_s"}), "{:.0f}").c_str(), fmt_value(at(c, {"messages_per_s"}), "{:.0f}").c_str(),
                    fmt_value(at(c, {"ms"}), "{:.1f}").c_str());
    }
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
    auto sweep = [](const char* what, const json& bytes) {
        std::string line;
        if (bytes.contains("sweep"))
            for (const auto& s : bytes["sweep"])
                line += fmt::format(" {} MiB {:.0f} MB/s;", s.value("bytes", 0.0) / bench::kMiB, s.value("mb_per_s", 0.0));
        std::printf("%s bytes answer by size:%s\n", what, line.c_str());
    };
    sweep("framework", rb);
    sweep("bare", at(bare, {"raw_bytes"}));
    auto bb = at(bare, {"raw_bytes"});
    auto bp = at(bare, {"evaluate_push"});
    // The wall time per call needs no clock correction: the figure to trust on a busy machine.
    auto wall_per_call = [](const json& trip) -> json {
        if (at(trip, {"wall_ms"}).is_number() && at(trip, {"count"}).is_number() && trip["count"].get<double>() > 0)
            return trip["wall_ms"].get<double>() / trip["count"].get<double>();
        return json();
    };
    auto print_trip = [&](const char* what, const json& trip) {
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
    json fastest_bare;
    for (const json& w : {wall_per_call(svm), wall_per_call(svs)})
        if (w.is_number() && (!fastest_bare.is_number() || w.get<double>() < fastest_bare.get<double>())) fastest_bare = w;
    json framework_wall = wall_per_call(rt);
    if (framework_wall.is_number() && fastest_bare.is_number() && fastest_bare.get<double>() > 0) {
        double ratio = framework_wall.get<double>() / fastest_bare.get<double>();
        std::printf("  framework / faster bare path (wall time per call): %.2f (target <= %.2f: %s)\n", ratio,
                    kTargetRoundTripFactor, ratio <= kTargetRoundTripFactor ? "met" : "not met");
    }
    std::printf("round trips in the bare web view (its own context), in alternating blocks:\n");
    print_trip("  bare custom-scheme POST", brt);
    auto bmt = at(bare, {"message_round_trip"});
    print_trip("  bare script-message handler with reply", bmt);
    std::printf("bare custom-scheme 64 MiB answer (length known): best %s MB/s, median %s MB/s\n",
                fmt_value(at(bb, {"best_mb_per_s"}), "{:.0f}").c_str(), fmt_value(at(bb, {"median_mb_per_s"}), "{:.0f}").c_str());
    std::printf("bare evaluate_javascript base64 push (64 x 1 MiB, %s base64 decode): %s MB/s\n",
                at(bp, {"native_base64"}).is_boolean() && at(bp, {"native_base64"}).get<bool>() ? "native" : "atob",
                fmt_value(at(bp, {"mb_per_s"}), "{:.0f}").c_str());

    struct Row {
        const char* path;
        json framework, bare;
        const char* format;
        std::optional<double> target;
        bool lower_is_better;
        std::optional<double> target_ratio = std::nullopt;  // framework / bare at least this
    };
    auto at_size = [](const json& bytes, double size) {
        if (bytes.contains("sweep"))
            for (const auto& s : bytes["sweep"])
                if (s.value("bytes", 0.0) == size) return s.value("mb_per_s", json());
        return json();
    };
    std::vector<Row> rows = {
        {"round trip wall/call (ms) [same view: msg]", wall_per_call(rt), wall_per_call(svm), "{:.3f}", std::nullopt, true},
        {"round trip wall/call (ms) [same view: POST]", wall_per_call(rt), wall_per_call(svs), "{:.3f}", std::nullopt, true},
        {"round trip median (ms)", at(rt, {"median_ms"}), at(brt, {"median_ms"}), "{:.3f}", std::nullopt, true},
        {"round trip p99 (ms)", at(rt, {"p99_ms"}), at(brt, {"p99_ms"}), "{:.3f}", std::nullopt, true},
        {"round trip median (ms) [bare: message]", at(rt, {"median_ms"}), at(bmt, {"median_ms"}), "{:.3f}", std::nullopt,
         true},
        {"round trip p99 (ms) [bare: message]", at(rt, {"p99_ms"}), at(bmt, {"p99_ms"}), "{:.3f}", std::nullopt, true},
        {"round trip mean (ms)", at(rt, {"mean_ms"}), at(brt, {"mean_ms"}), "{:.3f}", std::nullopt, true},
        {"round trip mean (ms) [bare: message]", at(rt, {"mean_ms"}), at(bmt, {"mean_ms"}), "{:.3f}", std::nullopt, true},
        {"bytes answer 4 MiB (MB/s)", at_size(rb, 4 * bench::kMiB), at_size(bb, 4 * bench::kMiB), "{:.0f}", std::nullopt,
         false},
        {"bytes answer 16 MiB (MB/s)", at_size(rb, 16 * bench::kMiB), at_size(bb, 16 * bench::kMiB), "{:.0f}", std::nullopt,
         false},
        {"bytes answer 64 MiB best (MB/s)", at(rb, {"best_mb_per_s"}), at(bb, {"best_mb_per_s"}), "{:.0f}", std::nullopt,
         false, kTargetRawBytesRatio},
        {"bytes answer 64 MiB median (MB/s)", at(rb, {"median_mb_per_s"}), at(bb, {"median_mb_per_s"}), "{:.0f}",
         std::nullopt, false, kTargetRawBytesRatio},
        {"channel 4 KiB (MB/s) [bare: eval push]", at(f, {"channel_4k", "mb_per_s"}), at(bp, {"mb_per_s"}), "{:.0f}",
         std::nullopt, false, kTargetChannelRatio},
        {"channel 64 KiB (MB/s) [bare: eval push]", at(f, {"channel_64k", "mb_per_s"}), at(bp, {"mb_per_s"}), "{:.0f}",
         std::nullopt, false, kTargetChannelRatio},
        {"small messages (msg/s)", at(sm, {"messages_per_s"}), json(), "{:.0f}", std::nullopt, false},
    };
    std::printf("\n%-44s | %10s | %10s | %6s | %s\n", "path", "framework", "bare", "ratio", "target");
    std::printf("%s\n", std::string(44 + 3 + 10 + 3 + 10 + 3 + 6 + 3 + 16, '-').c_str());
    for (const auto& row : rows) {
        std::string ratio = "-";
        if (row.framework.is_number() && row.bare.is_number() && row.bare.get<double>() > 0)
            ratio = fmt::format("{:.2f}", row.framework.get<double>() / row.bare.get<double>());
        std::string target = "-";
        if (row.target_ratio && ratio != "-") {
            bool met = row.framework.get<double>() >= *row.target_ratio * row.bare.get<double>();
            target = fmt::format(">= {:.0f}x bare {}", *row.target_ratio, met ? "(met)" : "(not met)");
        } else if (row.target && row.framework.is_number()) {
            double v = row.framework.get<double>();
            bool met = row.lower_is_better ? v < *row.target : v > *row.target;
            target = fmt::format("{} {} {}", row.lower_is_better ? "<" : ">", fmt::format(fmt::runtime(row.format), *row.target),
                                 met ? "(met)" : "(not met)");
        }
        std::printf("%-44s | %10s | %10s | %6s | %s\n", row.path, fmt_value(row.framework, row.format).c_str(),
                    fmt_value(row.bare, row.format).c_str(), ratio.c_str(), target.c_str());
    }
    std::printf("(ratio = framework / bare; for times lower is better, for rates higher)\n");
    std::printf("total run time: %.1f s\n", seconds_since_start());

    ordered_json out;
    out["framework"] = g_framework_results;
    out["bare"] = bare;
    out["targets"] = {{"round_trip_within_factor_of_faster_bare_path", kTargetRoundTripFactor},
                      {"bytes_answer_ratio_at_least", kTargetRawBytesRatio},
                      {"channel_bytes_ratio_at_least", kTargetChannelRatio}};
    out["seconds"] = seconds_since_start();
    std::printf("BENCH_JSON %s\n", vantorelle::dump_json(out).c_str());
    std::fflush(stdout);
}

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
        if (*size > bench::kPatternBytes) return call.responder.reject("size too large"), true;
        call.responder.resolve(json{{"text", std::string(*size, 'a')}});
        return true;
    }
    if (name == "bench_bytes") {
        auto size = fw::read_arg<std::uint32_t>(call, "size");
        if (!size) return call.responder.reject(size.error()), true;
        if (*size > bench::kPatternBytes) return call.responder.reject("size too large"), true;
        call.responder.resolve_bytes(std::string(bench::pattern().data(), *size));
        return true;
    }
    if (name == "bench_stream") {
        auto channel = fw::read_arg<fw::Channel>(call, "channel");
        if (!channel) return call.responder.reject(channel.error()), true;
        auto size = fw::read_arg<std::uint32_t>(call, "size");
        if (!size) return call.responder.reject(size.error()), true;
        auto count = fw::read_arg<std::uint32_t>(call, "count");
        if (!count) return call.responder.reject(count.error()), true;
        if (*size < 4 || *size > bench::kPatternBytes) return call.responder.reject("size out of range"), true;
        std::thread(produce_bytes, *channel, std::size_t{*size}, *count).detach();
        call.responder.resolve(json(nullptr));
        return true;
    }
    if (name == "bench_small") {
        auto channel = fw::read_arg<fw::Channel>(call, "channel");
        if (!channel) return call.responder.reject(channel.error()), true;
        auto count = fw::read_arg<std::uint32_t>(call, "count");
        if (!count) return call.responder.reject(count.error()), true;
        std::thread(produce_small, *channel, *count).detach();
        call.responder.resolve(json(nullptr));
        return true;
    }
    if (name == "bench_report") {
        g_framework_results = call.args;
        call.responder.resolve(json(nullptr));
        std::printf("framework phase done after %.1f s; starting the bare baseline\n", seconds_since_start());
        std::fflush(stdout);
        fw::MainThread::post([] {
            bench::run_bare_baseline([](json bare) {
                print_report(bare);
                bool failed = g_framework_results.contains("error") || bare.contains("error");
                fw::Application::instance().exit(failed ? 1 : 0);
            });
        });
        return true;
    }
    return false;
}

fw::Context bench_context(const fw::OwnedAssetTable& assets) {
    fw::Context context;
    context.identity = {"Vantorelle Bridge Bench", "bench-bridge", "1.0.0", "com.merrowfeld.vantorelle.bench"};
    context.package = {"bench-bridge", "1.0.0", "Merrowfeld", "bridge benchmark", "bench-bridge"};
    context.csp = {
        {"default-src", {"'self'"}},
        {"script-src", {"'self'"}},
        {"connect-src", {"ipc:", "bare:"}},
        {"object-src", {"'none'"}},
        {"base-uri", {"'self'"}},
    };
    context.assets = assets.table();
    context.capabilities.known_commands = kCommands;
    context.capabilities.grants = {fw::CapabilityGrant{"main", true, kCommands}};
    return context;
}

}  // namespace

int main() {
    g_started = std::chrono::steady_clock::now();
    std::thread([] {
        std::this_thread::sleep_for(kWatchdog);
        std::fprintf(stderr, "bench-bridge: watchdog: no result after %lld s\n",
                     static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kWatchdog).count()));
        std::fflush(nullptr);
        _exit(1);
    }).detach();

    bench::pattern();  // built before any timing starts

    fw::OwnedAssetTable assets({
        {"/index.html", std::string(bench_pages::kFrameworkIndexHtml)},
        {"/bench.js", std::string(bench_pages::kFrameworkBenchJs)},
        {"/common.js", std::string(bench_pages::kCommonJs)},
    });
    fw::Application app(bench_context(assets));
    app.set_invoke_handler(handle_command);
    app.set_setup([](fw::Application& a) -> vantorelle::Result<void, std::string> {
        bench::add_bare_scheme(a.web_context());
        fw::WindowOptions options;
        options.label = "main";
        options.path = "/index.html";
        options.title = "bridge bench";
        options.width = 480;
        options.height = 360;
        auto window = a.create_window(std::move(options));
        if (!window) return vantorelle::Err{std::move(window).error()};
        bench::add_bare_handler(webkit_web_view_get_user_content_manager((*window)->web_view()));
        return {};
    });
    if (auto built = app.build(); !built) {
        std::fprintf(stderr, "bench-bridge: %s\n", built.error().c_str());
        return 1;
    }
    std::printf("bench-bridge: framework phase (3 x 10000 round trips, 4 MiB JSON both ways, 3 x 64 MiB bytes, 2 x 64 MiB channel, 100000 messages)\n");
    std::fflush(stdout);
    int code = app.run();
    std::fflush(nullptr);
    _exit(code);
}
