// The end-to-end test host: the real host plus a few test-only commands that no permission
// manifest knows, so the product's dispatcher never sees them.
#include "framework/application.h"
#include "framework/args.h"
#include "framework/webview_ipc.h"
#include "fetch/api_fetch.h"
#include "app/app.h"

#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

using namespace vantorelle;
using framework::Invocation;
using framework::read_arg;

namespace {

// The bridge's memory files ("memfd:vantorelle-..."): the load's shared region, or the others
// (one per transfer, which must not outlive it).
bool names_memory_file(const std::string& text, bool ring) {
    const bool is_ring = text.find("memfd:vantorelle-ring") != std::string::npos;
    return text.find("memfd:vantorelle-") != std::string::npos && is_ring == ring;
}

// Lines of a /proc file that name such memory files.
int count_memory_file_lines(const std::filesystem::path& file, bool ring) {
    std::ifstream in(file);
    int n = 0;
    for (std::string line; std::getline(in, line);)
        if (names_memory_file(line, ring)) ++n;
    return n;
}

int count_memory_file_fds(const std::filesystem::path& dir, bool ring) {
    int n = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        auto target = std::filesystem::read_symlink(entry.path(), ec);
        if (!ec && names_memory_file(target.string(), ring)) ++n;
    }
    return n;
}

// What this host's web processes (its children named WebKitWebProcess) map and hold open of the
// bridge's memory files, and what the host itself holds open; the loads' shared regions apart.
json memory_files() {
    int processes = 0, mapped = 0, open = 0, ring_mapped = 0, ring_open = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string pid = entry.path().filename().string();
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        auto close = text.rfind(')');
        auto open_paren = text.find('(');
        if (close == std::string::npos || open_paren == std::string::npos) continue;
        std::string comm = text.substr(open_paren + 1, close - open_paren - 1);
        std::istringstream rest(text.substr(close + 2));
        std::string state;
        long ppid = 0;
        rest >> state >> ppid;
        if (ppid != static_cast<long>(getpid()) || comm.find("WebKitWebProc") != 0) continue;
        ++processes;
        mapped += count_memory_file_lines(entry.path() / "maps", false);
        open += count_memory_file_fds(entry.path() / "fd", false);
        ring_mapped += count_memory_file_lines(entry.path() / "maps", true);
        ring_open += count_memory_file_fds(entry.path() / "fd", true);
    }
    return json{{"webProcesses", processes},
                {"mapped", mapped},
                {"open", open},
                {"hostOpen", count_memory_file_fds("/proc/self/fd", false)},
                {"ringMapped", ring_mapped},
                {"ringOpen", ring_open},
                {"hostRingOpen", count_memory_file_fds("/proc/self/fd", true)}};
}

bool e2e_commands(Invocation& call) {
    if (call.command == "e2e_channel_burst") {
        auto count = read_arg<std::uint32_t>(call, "count");
        auto channel = read_arg<framework::Channel>(call, "onMessage");
        if (!count || !channel) {
            call.responder.reject(!count ? count.error() : channel.error());
            return true;
        }
        // Sent from another thread, as streaming commands do.
        std::thread([n = *count, ch = *channel, responder = std::move(call.responder)]() mutable {
            for (std::uint32_t i = 0; i < n; ++i) ch.send(json{{"i", i}});
            responder.resolve(json(nullptr));
        }).detach();
        return true;
    }
    if (call.command == "e2e_bytes") {
        auto size = read_arg<std::uint32_t>(call, "size");
        if (!size) {
            call.responder.reject(size.error());
            return true;
        }
        std::string bytes(*size, '\0');
        for (std::uint32_t i = 0; i < *size; ++i) bytes[i] = static_cast<char>((i * 31 + 7) & 255);
        call.responder.resolve_bytes(std::move(bytes));
        return true;
    }
    if (call.command == "e2e_channel_bytes") {
        // `count` byte messages of `size` bytes, each starting with its index (u32 little-endian),
        // sent from another thread as fast as the page takes them: what a channel carries.
        auto size = read_arg<std::uint32_t>(call, "size");
        auto count = read_arg<std::uint32_t>(call, "count");
        auto channel = read_arg<framework::Channel>(call, "onMessage");
        if (!size || !count || !channel || *size < 4 || *size > 16 * 1024 * 1024) {
            call.responder.reject("bad e2e_channel_bytes arguments");
            return true;
        }
        std::thread([size = *size, n = *count, ch = *channel]() mutable {
            constexpr std::uint64_t kHighWater = 16 * 1024 * 1024;
            for (std::uint32_t i = 0; i < n; ++i) {
                while (ch.queued_bytes() > kHighWater && ch.alive()) std::this_thread::sleep_for(std::chrono::microseconds(100));
                std::string message(size, 'b');
                for (int b = 0; b < 4; ++b) message[static_cast<std::size_t>(b)] = static_cast<char>((i >> (8 * b)) & 0xff);
                if (!ch.send_bytes(std::move(message))) return;
            }
        }).detach();
        call.responder.resolve(json(nullptr));
        return true;
    }
    if (call.command == "e2e_bridge_stats") {
        // How bytes reached this page (the bridge's stages) and what the fetch proxy's bodies did.
        const FetchBodyStats body = fetch_body_stats();
        json out;
        out["delivery"] = call.webview ? json(framework::to_json(call.webview->delivery_stats())) : json();
        out["fetch"] = json{{"pieces", body.pieces},      {"bytes", body.bytes},     {"largest_piece", body.largest_piece},
                            {"pauses", body.pauses},      {"paused_ms", body.paused_ms}};
        call.responder.resolve(out);
        return true;
    }
    if (call.command == "e2e_clear_web_cache") {
        // The web view keeps a memory cache: after this the next load fetches every file again, as
        // the page of a new start does.
        if (auto* window = framework::Application::instance().window("main"))
            webkit_web_context_clear_cache(webkit_web_view_get_context(window->web_view()));
        call.responder.resolve(json(nullptr));
        return true;
    }
    if (call.command == "e2e_shared_region") {
        // Whether the loads from now on get their shared region: without it bulk bytes take
        // memory files of their own, as when the region cannot be made or mapped.
        auto available = read_arg<bool>(call, "available");
        if (!available || !call.webview) {
            call.responder.reject(!available ? available.error() : std::string("no web view"));
            return true;
        }
        call.webview->refuse_shared_region(!*available);
        call.responder.resolve(json(nullptr));
        return true;
    }
    if (call.command == "e2e_hostile_plan") {
        // The hostile calls' run, as its runner set it: how long, from which seed, and whether
        // someone answers the folder dialog.
        auto number = [](const char* name, std::uint64_t fallback) {
            const char* text = std::getenv(name);
            if (!text || !*text) return fallback;
            char* end = nullptr;
            const unsigned long long n = std::strtoull(text, &end, 10);
            return end && *end == '\0' ? static_cast<std::uint64_t>(n) : fallback;
        };
        const char* dialogs = std::getenv("VANTORELLE_HOSTILE_DIALOGS");
        const auto seed = number("VANTORELLE_HOSTILE_SEED", static_cast<std::uint64_t>(std::time(nullptr)) & 0xffffffff);
        call.responder.resolve(json{{"seconds", number("VANTORELLE_HOSTILE_SECONDS", 25)},
                                    {"seed", seed & 0xffffffff},
                                    {"dialogsAnswered", dialogs && std::string_view(dialogs) == "1"}});
        return true;
    }
    if (call.command == "e2e_report") {
        // A script's report in a run without the smoke test's end: one line, then a normal end
        // (the exit event stops terminals, watchers and runs).
        auto line = read_arg<std::string>(call, "line");
        if (!line) {
            call.responder.reject(line.error());
            return true;
        }
        std::printf("VANTORELLE_E2E %s\n", line->c_str());
        std::fflush(stdout);
        call.responder.resolve(json(nullptr));
        framework::Application::instance().exit(0);
        return true;
    }
    if (call.command == "e2e_memory_files") {
        call.responder.resolve(memory_files());
        return true;
    }
    if (call.command == "e2e_emit") {
        auto event = read_arg<std::string>(call, "event");
        auto payload = read_arg<json>(call, "payload");
        if (!event || !payload) {
            call.responder.reject("bad e2e_emit arguments");
            return true;
        }
        framework::Application::instance().emit(*event, ordered_json(*payload));
        call.responder.resolve(json(nullptr));
        return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) { run(argc, argv, e2e_commands); }
