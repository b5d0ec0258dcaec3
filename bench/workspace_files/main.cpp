// Workspace file operations against the tools a user would reach for, measured in one run:
// a depth-3 tree listing of a 100k-file synthetic tree vs `find -maxdepth 3 -printf`, a 5 MiB
// read with JSON encoding vs `cat`, a 5 MiB atomic write vs `cp` + `sync`, and the peak memory
// of a 90 MiB upload.
#include "workspace/files.h"
#include "base/json.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace vantorelle;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Median of `runs` timings of `body`.
template <class F>
double median_ms(int runs, F body) {
    // The clock wraps the whole call, so any setup or cleanup inside `body` is part of its time.
    std::vector<double> t;
    for (int i = 0; i < runs; ++i) {
        auto start = Clock::now();
        body();
        t.push_back(ms_since(start));
    }
    std::sort(t.begin(), t.end());
    // With an odd count this is the middle value: 5 runs take t[2], 9 runs take t[4]. An even
    // count would take the upper of the two middle ones. `runs` must be at least 1, since an empty
    // vector has no element to read.
    return t[t.size() / 2];
}

void shell(const std::string& command) {
    // A failed command is only reported on stderr; the benchmark goes on and its time still counts
    // in the median.
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "command failed: %s\n", command.c_str());
}

void make_tree(const fs::path& root) {
    // 100 folders of 100 folders with 10 files each: 100,000 files at depth 3.
    for (int a = 0; a < 100; ++a)
        for (int b = 0; b < 100; ++b) {
            // For a = 7 and b = 42 this is d007/e042, so its files sit exactly three levels below
            // `root`, the depth both listings ask for.
            fs::path dir = root / fmt::format("d{:03}", a) / fmt::format("e{:03}", b);
            fs::create_directories(dir);
            for (int c = 0; c < 10; ++c) std::ofstream(dir / fmt::format("f{}.txt", c)) << "x";
        }
}

// Runs `body` in a forked child and returns that child's peak resident memory, which Linux reports
// in KiB. A process's peak never falls, so a fresh child per measurement keeps one from hiding the
// next.
long peak_rss_kib_of_child(const std::function<void()>& body) {
    pid_t pid = fork();
    if (pid == 0) {
        body();
        // Leaves without flushing the stdio buffers copied from the parent; with stdout
        // redirected, the "building" line could otherwise be printed twice.
        _exit(0);
    }
    int status;
    struct rusage usage {};
    // Gives the usage of this child alone, whereas getrusage(RUSAGE_CHILDREN) would report the
    // largest child so far, the shell commands included.
    wait4(pid, &status, 0, &usage);
    return usage.ru_maxrss;
}

}  // namespace

int main() {
    fs::path base = fs::temp_directory_path() / ("vantorelle-bench-files-" + std::to_string(getpid()));
    fs::remove_all(base);
    fs::path root = base / "root";
    fs::create_directories(root);
    std::printf("building a 100,000-file tree...\n");
    make_tree(root / "tree");

    workspace::TreeArgs tree{root.string(), (root / "tree").string(), 3, std::nullopt};
    std::size_t entries = 0;
    double tree_ms = median_ms(5, [&] {
        // Reset in each run, so the count printed at the end is that of the last run and not the
        // sum of five.
        entries = 0;
        std::optional<std::string> cursor;
        do {
            tree.cursor = cursor;
            auto page = workspace::local_fs_tree(root, tree);
            if (!page) break;
            entries += page->value("entries", ordered_json::array()).size();
            // A page without a string cursor is the last one. The first request of each run
            // carries no cursor, so every run lists from the start.
            cursor = page->contains("cursor") && (*page)["cursor"].is_string() ? std::optional((*page)["cursor"].get<std::string>()) : std::nullopt;
        } while (cursor);
    });
    // Prints 110,101 lines: the top folder, 100 + 10,000 folders and 100,000 files.
    double find_ms = median_ms(5, [&] { shell("find " + (root / "tree").string() + " -maxdepth 3 -printf '%y %s %p\\n' > /dev/null"); });

    std::string five(5 * 1024 * 1024, 'a');
    // Puts a newline at 0, 61, 122 and so on, giving lines of 60 letters; JSON has to escape each
    // newline, so the encoder can't simply copy the text.
    for (std::size_t i = 0; i < five.size(); i += 61) five[i] = '\n';
    std::ofstream(root / "five.txt", std::ios::binary) << five;
    workspace::ReadArgs read{root.string(), (root / "five.txt").string()};
    double read_ms = median_ms(9, [&] {
        auto r = workspace::local_fs_read(root, read);
        if (r) (void)dump_json(r.value());
    });
    double cat_ms = median_ms(9, [&] { shell("cat " + (root / "five.txt").string() + " > /dev/null"); });

    workspace::WriteArgs write{root.string(), (root / "written.txt").string(), five, std::nullopt};
    double write_ms = median_ms(5, [&] {
        // Makes every run create the file instead of replacing the previous one; the removal is
        // timed with the write.
        fs::remove(root / "written.txt");
        (void)workspace::local_fs_write(root, write);
    });
    // `sync` without a path flushes all file systems, so other pending writes on the machine add
    // to this time.
    double cp_ms = median_ms(5, [&] { shell("cp " + (root / "five.txt").string() + " " + (root / "copied.txt").string() + " && sync"); });

    const std::size_t upload_size = 90ull * 1024 * 1024;
    // An empty child shows what a fork already holds, such as the 5 MiB strings above, to be
    // subtracted from the upload's peak.
    long base_kib = peak_rss_kib_of_child([] {});
    long upload_kib = peak_rss_kib_of_child([&] {
        // The bytes as the bridge hands them over, then the upload.
        std::string body(upload_size, 'u');
        (void)workspace::local_fs_upload(root, (root / "upload.bin").string(), body);
    });

    std::printf("\n%-44s | %10s | %10s | %6s | %s\n", "operation", "ours", "baseline", "ratio", "target");
    std::printf("%s\n", std::string(100, '-').c_str());
    std::printf("%-44s | %8.1f ms | %8.1f ms | %6.2f | within 2x of find\n", "tree depth 3, 100k files (find -maxdepth 3)", tree_ms, find_ms, tree_ms / find_ms);
    std::printf("%-44s | %8.2f ms | %8.2f ms | %6.2f | -\n", "5 MiB read + JSON encoding (cat)", read_ms, cat_ms, read_ms / cat_ms);
    std::printf("%-44s | %8.2f ms | %8.2f ms | %6.2f | -\n", "5 MiB atomic write (cp + sync)", write_ms, cp_ms, write_ms / cp_ms);
    double payload_mib = upload_size / 1048576.0;
    // For example, peaks of 122,880 and 20,480 KiB leave 100 MiB, a ratio of 1.11 to the 90 MiB
    // payload.
    double peak_mib = (upload_kib - base_kib) / 1024.0;
    std::printf("%-44s | %7.1f MiB | %7.1f MiB | %6.2f | under 2x the payload\n", "90 MiB upload peak memory (payload)", peak_mib, payload_mib, peak_mib / payload_mib);
    std::printf("tree entries listed: %zu (a listing stops at its entry limit and says it is truncated; find lists all)\n", entries);
    std::printf("the baselines run as whole processes (their start-up is included)\n");
    std::printf("BENCH_JSON {\"tree_ms\":%.1f,\"find_ms\":%.1f,\"read_ms\":%.2f,\"cat_ms\":%.2f,\"write_ms\":%.2f,\"cp_sync_ms\":%.2f,\"upload_peak_mib\":%.1f}\n",
                tree_ms, find_ms, read_ms, cat_ms, write_ms, cp_ms, peak_mib);
    fs::remove_all(base);
    return 0;
}
