// The end-to-end test host: the real host plus a few test-only commands that no permission
// manifest knows, so the product's dispatcher never sees them.
#include "framework/application.h"
#include "framework/args.h"
#include "app/app.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

using namespace vantorelle;
using framework::Invocation;
using framework::read_arg;

namespace {

// Lines of a /proc file that name the bridge's memory files ("memfd:vantorelle-...").
int count_memory_file_lines(const std::filesystem::path& file) {
    std::ifstream in(file);
    int n = 0;
    for (std::string line; std::getline(in, line);)
        if (line.find("memfd:vantorelle-") != std::string::npos) ++n;
    return n;
}

int count_memory_file_fds(const std::filesystem::path& dir) {
    int n = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        auto target = std::filesystem::read_symlink(entry.path(), ec);
        if (!ec && target.string().find("memfd:vantorelle-") != std::string::npos) ++n;
    }
    return n;
}

// What this host's web processes (its children named WebKitWebProcess) map and hold open of the
// bridge's memory files, and what the host itself holds open.
json memory_files() {
    int processes = 0, mapped = 0, open = 0;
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
        mapped += count_memory_file_lines(entry.path() / "maps");
        open += count_memory_file_fds(entry.path() / "fd");
    }
    return json{{"webProcesses", processes}, {"mapped", mapped}, {"open", open},
                {"hostOpen", count_memory_file_fds("/proc/self/fd")}};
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
