// Folder chains against their depth: making a chain through the file commands (mkdir of the
// deepest path a command accepts, each chain so far moved into the bottom of the next one) and
// removing it with one recursive remove, at 2k, 8k, 20k and 30k levels, beside `rm -rf` of the
// same chain in the same run. Time per level that stays flat as the depth grows is linear time.
// Also one mkdir and one write with parents of the deepest path a command accepts.
#include "workspace/files.h"

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace vantorelle;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::exit(1);
}

// Makes a chain at least `depth` deep below `root`; returns its top's page path.
std::string make_chain(const fs::path& root, std::size_t depth) {
    const std::string r = root.string();
    std::string top;
    std::size_t made = 0;
    for (int k = 0; made < depth; ++k) {
        const std::string name = fmt::format("c{}", k), below = fmt::format("c{}", k - 1);
        std::string bottom = r + "/" + name;
        std::size_t levels = 1;
        const std::size_t room = PATH_MAX - 1 - (top.empty() ? 0 : below.size() + 1);
        while (bottom.size() + 2 <= room && made + levels < depth) {
            bottom += "/d";
            ++levels;
        }
        if (auto ok = workspace::local_fs_mkdir(root, {r, bottom}); !ok) fail("mkdir: " + ok.error().message.substr(0, 200));
        if (!top.empty())
            if (auto ok = workspace::local_fs_rename(root, {r, top, bottom + "/" + below, false}); !ok)
                fail("rename: " + ok.error().message.substr(0, 200));
        made += levels;
        top = r + "/" + name;
    }
    return top;
}

// The deepest path of one-letter folders a command accepts below `root`, then `leaf`.
std::string deepest_path(const fs::path& root, std::string_view leaf) {
    std::string out = root.string();
    while (out.size() + 2 + leaf.size() + 1 <= PATH_MAX - 1) out += "/d";
    return out + "/" + std::string(leaf);
}

std::size_t levels_of(const fs::path& root, const std::string& page) {
    std::size_t n = 0;
    for (std::size_t i = root.string().size(); i < page.size(); ++i) n += page[i] == '/';
    return n;
}

}  // namespace

int main() {
    const fs::path base = fs::temp_directory_path() / fmt::format("vantorelle-bench-depth-{}", ::getpid());
    const fs::path root = base / "root";
    fs::create_directories(root);
    const std::string r = root.string();

    std::printf("%-8s | %12s | %10s | %12s | %10s | %12s | %s\n", "depth", "make", "per level", "remove", "per level",
                "rm -rf", "remove / rm -rf");
    std::printf("%s\n", std::string(96, '-').c_str());
    std::string json = "{\"chains\":[";
    for (const std::size_t depth : {2000, 8000, 20000, 30000}) {
        auto start = Clock::now();
        const std::string top = make_chain(root, depth);
        const double make_ms = ms_since(start);
        start = Clock::now();
        if (auto ok = workspace::local_fs_remove(root, {r, top, true}); !ok)
            fail("remove: " + ok.error().message.substr(0, 200));
        const double remove_ms = ms_since(start);

        const std::string again = make_chain(root, depth);
        start = Clock::now();
        if (std::system(fmt::format("rm -rf '{}'", again).c_str()) != 0) fail("rm -rf failed");
        const double rm_ms = ms_since(start);

        std::printf("%-8zu | %9.1f ms | %7.2f us | %9.1f ms | %7.2f us | %9.1f ms | %.2f\n", depth, make_ms,
                    make_ms * 1000 / static_cast<double>(depth), remove_ms, remove_ms * 1000 / static_cast<double>(depth),
                    rm_ms, remove_ms / rm_ms);
        json += fmt::format("{}{{\"depth\":{},\"make_ms\":{:.1f},\"remove_ms\":{:.1f},\"rm_rf_ms\":{:.1f}}}",
                            depth == 2000 ? "" : ",", depth, make_ms, remove_ms, rm_ms);
    }

    const std::string folder = deepest_path(root, "last");
    auto start = Clock::now();
    if (auto ok = workspace::local_fs_mkdir(root, {r, folder}); !ok) fail("mkdir: " + ok.error().message.substr(0, 200));
    const double mkdir_ms = ms_since(start);
    if (auto ok = workspace::local_fs_remove(root, {r, r + "/d", true}); !ok) fail("remove: " + ok.error().message);
    const std::string file = deepest_path(root, "f.txt");
    start = Clock::now();
    if (auto ok = workspace::local_fs_write(root, {r, file, "x", std::nullopt}); !ok)
        fail("write: " + ok.error().message.substr(0, 200));
    const double write_ms = ms_since(start);
    (void)workspace::local_fs_remove(root, {r, r + "/d", true});
    std::printf("\none mkdir of the deepest path a command accepts (%zu levels): %.1f ms\n", levels_of(root, folder), mkdir_ms);
    std::printf("one write with its parents made, as deep (%zu levels): %.1f ms\n", levels_of(root, file), write_ms);
    std::printf("chains deeper than that are made as nested chains: one mkdir and one rename per %zu levels\n",
                levels_of(root, folder));
    json += fmt::format("],\"mkdir_deepest_ms\":{:.1f},\"write_deepest_ms\":{:.1f}}}", mkdir_ms, write_ms);
    std::printf("BENCH_JSON %s\n", json.c_str());
    std::error_code ignored;
    fs::remove_all(base, ignored);
    return 0;
}
