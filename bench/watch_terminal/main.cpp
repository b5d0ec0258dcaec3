// Figures of the workspace watcher and terminals, each beside a plain baseline from the same run:
//   - watcher start and watch count on 10,000 folders, beside `find -type d` over the same tree
//   - touch-to-message latency (p50, p95), which includes the 100 ms batch window
//   - terminal throughput for `cat` of 200 MiB to one acking view, beside a raw pty reader on
//     the same `cat`
//   - keystroke echo round trip (p50, p95)
//   - Ctrl-C while `yes` floods the view: time until the prompt is back

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>

#include "workspace/paths.h"
#include "base/patience.h"
#include "workspace/terminal.h"
#include "workspace/watch.h"
#include "platform/pseudo_terminal.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vantorelle::json;
namespace ws = vantorelle::workspace;

namespace {

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Rounds to the nearest rank over indexes 0 to size - 1. With 40 values and p = 0.95, 0.95 * 39 +
// 0.5 = 37.55, so index 37 is taken, the 38th smallest. The vector is passed by value, so sorting
// leaves the caller's order alone.
double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    std::size_t at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(at, values.size() - 1)];
}

class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "bench-watch-terminal-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        // mkdtemp has filled in the pattern by now. Resolving symbolic links here means that paths
        // built from this one and compared as text do not depend on how the temp folder is
        // reached.
        m_path = fs::canonical(pattern);
    }
    ~TempDir() {
        // The overload with an error code is used so that a failed removal cannot throw out of the
        // destructor.
        std::error_code ignored;
        fs::remove_all(m_path, ignored);
    }
    const fs::path& path() const { return m_path; }

private:
    fs::path m_path;
};

// ---------------------------------------------------------------------------------------------
// Watcher

class WatchMessages {
public:
    // The returned callback keeps a pointer to this object, so the object must outlive the watcher
    // it is given to. The mutex lets the callback run on another thread than the one in wait_for.
    ws::WatchSend sender() {
        return [this](const json& message) {
            std::lock_guard lock(m_mutex);
            if (message.value("type", "") == "files")
                for (const auto& e : message["events"]) m_seen.push_back(e["path"].get<std::string>());
            m_changed.notify_all();
            return true;
        };
    }
    // Searches everything seen so far, so a message that came before the call still counts.
    // Nothing is ever removed from the list, so each wait needs a path not used before. Answers
    // false when the time runs out.
    bool wait_for(const std::string& path) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, vantorelle::test_support::kPatience, [&] { return std::find(m_seen.begin(), m_seen.end(), path) != m_seen.end(); });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_seen;
};

void bench_watcher() {
    TempDir tree;
    // 10,000 folders: 100 top-level folders of 99 each, plus the top-level ones and the root.
    for (int i = 0; i < 100; ++i)
        for (int j = 0; j < 99; ++j) fs::create_directories(tree.path() / fmt::format("d{:03}", i) / fmt::format("s{:02}", j));

    auto find_start = Clock::now();
    std::string command = fmt::format("find '{}' -type d | wc -l", tree.path().string());
    FILE* pipe = ::popen(command.c_str(), "r");
    // The expected count is 9,900 + 100 + 1 = 10,001, since find lists the root too. It stays 0 if
    // the pipe cannot be opened and becomes -1 if the output is not a number.
    long find_count = 0;
    if (pipe) {
        if (std::fscanf(pipe, "%ld", &find_count) != 1) find_count = -1;
        ::pclose(pipe);
    }
    double find_ms = ms_since(find_start);

    // Declared before the watcher so that it is destroyed after it; the sender points into this
    // object.
    WatchMessages messages;
    auto start = Clock::now();
    auto watcher = ws::local_watch_start_blocking(tree.path(), messages.sender());
    double start_ms = ms_since(start);
    if (!watcher) {
        fmt::print("watcher: failed to start: {}\n", watcher.error().message);
        return;
    }
    fmt::print("watcher start on 10k folders: {:.1f} ms, {} watches   | find -type d: {:.1f} ms, {} folders\n",
               start_ms, watcher.value()->watch_count(), find_ms, find_count);

    std::vector<double> latencies;
    for (int i = 0; i < 40; ++i) {
        // Each touch makes a new file in another top-level folder, d000 to d039, so no path
        // repeats and an earlier message cannot satisfy a later wait.
        fs::path file = tree.path() / fmt::format("d{:03}", i % 100) / fmt::format("touch-{}.txt", i);
        auto touched = Clock::now();
        std::ofstream(file) << "x";
        if (!messages.wait_for(ws::slash_text(file))) {
            fmt::print("watcher: no message for {}\n", file.string());
            return;
        }
        latencies.push_back(ms_since(touched));
        std::this_thread::sleep_for(20ms);  // each touch starts its own batch
    }
    fmt::print("touch-to-message latency ({} touches, 100 ms batch window): p50 {:.1f} ms, p95 {:.1f} ms\n",
               latencies.size(), percentile(latencies, 0.5), percentile(latencies, 0.95));
}

// ---------------------------------------------------------------------------------------------
// Terminals

// A view that counts what it receives and lets an acker thread acknowledge it, as the page does.
class CountingSink final : public ws::TerminalSink {
public:
    // `keep` decides whether the text is stored as well as counted. The shell benches search the
    // text for prompts; the throughput bench passes false, so it does not also measure storing 200
    // MiB.
    explicit CountingSink(bool keep) : m_keep(keep) {}
    bool send_bytes(std::string bytes) override {
        std::lock_guard lock(m_mutex);
        m_received += bytes.size();
        if (m_keep) m_text += bytes;
        m_changed.notify_all();
        return true;
    }
    // Any JSON message is taken as the end of the terminal; its content is not looked at.
    bool send_json(const json&) override {
        std::lock_guard lock(m_mutex);
        m_exited = true;
        m_changed.notify_all();
        return true;
    }
    // `done` runs with the mutex held, so it may read received(), exited() and text() directly. It
    // must not call text_size(), which would lock the same mutex again. Answers false if the limit
    // passes first.
    template <class F>
    bool wait(F done, std::chrono::milliseconds limit = vantorelle::test_support::kPatience) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, limit, [&] { return done(*this); });
    }
    // Waits for a change and returns the running total (what the page acknowledges).
    std::uint64_t next_total(std::uint64_t known) {
        std::unique_lock lock(m_mutex);
        // The 50 ms limit lets the acker look at its stop flag even when no output comes. After a
        // timeout the total may be unchanged, and the same figure is then acknowledged again.
        m_changed.wait_for(lock, 50ms, [&] { return m_received != known || m_exited; });
        return m_received;
    }
    // These three take no lock. They are meant for a predicate passed to wait, or for when output
    // has ended; text() also returns a reference, which later output would change.
    std::uint64_t received() const { return m_received; }
    bool exited() const { return m_exited; }
    const std::string& text() const { return m_text; }
    // Locks for itself, so it can be called from outside a wait while output is still arriving.
    std::size_t text_size() {
        std::lock_guard lock(m_mutex);
        return m_text.size();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::uint64_t m_received = 0;
    std::string m_text;
    bool m_keep;
    bool m_exited = false;
};

class Acker {
public:
    // The thread copies the registry, root, name and sink, so those stay valid for as long as it
    // runs. Only the stop flag is reached through `this`.
    Acker(vantorelle::TerminalRegistry registry, fs::path root, std::string name, std::shared_ptr<CountingSink> sink)
        : m_thread([=, this] {
              std::uint64_t known = 0;
              while (!m_done) {
                  known = sink->next_total(known);
                  // Acknowledges the running total, not the bytes since the last call. The view id
                  // "v" must match the one in the open requests.
                  ws::ack_terminal_output(registry, root, name, "v", known);
              }
          }) {}
    ~Acker() {
        // The flag must be set before the join, or the loop would never end. A thread waiting for
        // output sees it within about 50 ms.
        m_done = true;
        m_thread.join();
    }

private:
    // Must stay declared before the thread: members are initialised in this order, and the thread
    // reads the flag as soon as it starts.
    std::atomic<bool> m_done{false};
    std::thread m_thread;
};

vantorelle::TerminalRegistry new_registry() { return std::make_shared<vantorelle::TerminalRegistryState>(); }

void bench_throughput(const fs::path& dir) {
    // 200 MiB is 209,715,200 bytes, which is exactly 2,097,152 lines of 100 bytes, so the file
    // does not overshoot the size.
    constexpr std::size_t size = 200u << 20;
    fs::path file = dir / "200MiB.txt";
    {
        std::string line(99, 'x');
        line += '\n';
        std::ofstream out(file, std::ios::binary);
        for (std::size_t written = 0; written < size; written += line.size()) out << line;
    }
    std::vector<std::string> argv = {"/bin/cat", file.string()};

    // Raw: one thread reading the pty until the output ends.
    double raw_ms;
    std::uint64_t raw_bytes = 0;
    {
        vantorelle::platform::PtySpawnOptions options;
        options.argv = argv;
        options.cwd = dir;
        auto start = Clock::now();
        auto pty = vantorelle::platform::PseudoTerminal::spawn(options);
        if (!pty) {
            fmt::print("raw pty: {}\n", pty.error());
            return;
        }
        // Uses the terminal's own read size, so the two figures do not differ because of the
        // buffer.
        std::vector<char> buffer(ws::terminal_read_size);
        for (;;) {
            auto n = pty.value()->read(buffer.data(), buffer.size());
            // A failed read ends the loop just as an empty one does, and the bytes read up to then
            // are kept.
            if (!n.ok() || n.value() == 0) break;
            raw_bytes += n.value();
        }
        raw_ms = ms_since(start);
    }

    // Through a terminal with one acking view, until its exit message.
    double view_ms;
    std::uint64_t view_bytes;
    {
        auto registry = new_registry();
        ws::TerminalSettings settings;
        settings.argv = argv;
        settings.settle = 0ms;  // the settle delay is not output time
        auto sink = std::make_shared<CountingSink>(false);
        // Started before the open, so spawning cat is counted here as it is in the raw figure.
        auto start = Clock::now();
        ws::TerminalOpenRequest request{"cat", std::nullopt, 80, 24, "v", sink};
        auto opened = ws::open_or_attach_terminal(registry, dir, request, settings);
        if (!opened) {
            fmt::print("terminal: {}\n", opened.error().message);
            return;
        }
        // Declared after the sink and the registry, and stopped at the end of this block before
        // the figures are worked out.
        Acker acker(registry, dir, "cat", sink);
        // The default limit is replaced by five minutes, because this waits for the whole file to
        // pass through.
        sink->wait([](CountingSink& s) { return s.exited(); }, 300000ms);
        view_ms = ms_since(start);
        view_bytes = sink->received();
    }
    double raw_rate = static_cast<double>(raw_bytes) / (1 << 20) / (raw_ms / 1000);
    double view_rate = static_cast<double>(view_bytes) / (1 << 20) / (view_ms / 1000);
    fmt::print("cat 200 MiB: one acking view {:.0f} MiB/s ({:.0f} ms, {} bytes)   | raw pty reader {:.0f} MiB/s ({:.0f} ms, {} bytes)   ratio {:.2f}\n",
               view_rate, view_ms, view_bytes, raw_rate, raw_ms, raw_bytes, view_rate / raw_rate);
}

// The bench's own prompt, typed in two quoted halves: the echo of the typed line does not read
// "READY> ", only the prompt does.
constexpr std::string_view kReadyPrompt = "PS1='READY''> '\r";

struct Shell {
    // Each Shell has a registry of its own, so the name "sh" cannot attach to a terminal left by
    // another bench.
    vantorelle::TerminalRegistry registry = new_registry();
    fs::path root;
    std::shared_ptr<CountingSink> sink = std::make_shared<CountingSink>(true);

    explicit Shell(const fs::path& dir) : root(dir) {
        ws::TerminalSettings settings;
        settings.argv = {"/bin/sh"};
        ws::TerminalOpenRequest request{"sh", std::nullopt, 80, 24, "v", sink};
        auto opened = ws::open_or_attach_terminal(registry, root, request, settings);
        // main catches this and ends the run. The destructor does not run for an object whose
        // constructor threw, so no close is tried on a terminal that never opened.
        if (!opened) throw std::runtime_error(opened.error().message);
    }
    ~Shell() { (void)ws::close_terminal(registry, root, "sh"); }
    void input(std::string_view data) { (void)ws::write_terminal_input(registry, root, "sh", data); }
    // Searches from the offset `from` onward, so a caller can pass over prompts that were printed
    // earlier.
    bool wait_text(std::string_view text, std::size_t from) {
        return sink->wait([&](CountingSink& s) { return s.text().find(text, from) != std::string::npos; });
    }
};

void bench_echo(const fs::path& dir) {
    Shell shell(dir);
    shell.input(kReadyPrompt);
    // Waits for the new prompt first, so that the shell's start-up output is not mistaken for the
    // echo of the first key.
    shell.wait_text("READY> ", 0);
    std::vector<double> trips;
    for (int i = 0; i < 200; ++i) {
        // The size is taken before the key is sent, so an echo that arrives before the wait begins
        // still counts. Any growth past this point ends the trip.
        std::size_t before = shell.sink->text_size();
        auto sent = Clock::now();
        shell.input("k");
        shell.sink->wait([&](CountingSink& s) { return s.text().size() > before; });
        trips.push_back(ms_since(sent));
        // The byte 0x15 is Ctrl-U, which erases the typed line. It is sent after keys 50, 100, 150
        // and 200, outside the timed part, and keeps the line from growing through the whole run.
        if (i % 50 == 49) shell.input("\x15");  // clear the line now and then
    }
    fmt::print("keystroke echo round trip ({} keys): p50 {:.3f} ms, p95 {:.3f} ms\n", trips.size(),
               percentile(trips, 0.5), percentile(trips, 0.95));
}

void bench_interrupt(const fs::path& dir) {
    Shell shell(dir);
    // Declared after the shell, so it is destroyed first: acknowledging stops before the shell's
    // destructor closes the terminal.
    Acker acker(shell.registry, shell.root, "sh", shell.sink);
    shell.input(kReadyPrompt);
    shell.wait_text("READY> ", 0);
    std::vector<double> times;
    for (int i = 0; i < 10; ++i) {
        std::size_t start_at = shell.sink->text_size();
        shell.input("yes\r");
        // More than 1 MiB of new output shows that the flood is under way, well past the echo of
        // the command itself.
        shell.sink->wait([&](CountingSink& s) { return s.text().size() > start_at + (1u << 20); });
        // Taken before Ctrl-C is sent, so the search below skips the prompts of earlier rounds.
        // What yes still has queued holds no prompt text, so the first match is the shell's new
        // prompt.
        std::size_t at = shell.sink->text_size();
        auto sent = Clock::now();
        shell.input("\x03");
        if (!shell.wait_text("READY> ", at)) {
            fmt::print("Ctrl-C: the prompt did not come back\n");
            return;
        }
        // The time covers any output still delivered ahead of the prompt, not just the delivery of
        // the signal.
        times.push_back(ms_since(sent));
    }
    fmt::print("Ctrl-C during yes, prompt back ({} runs): p50 {:.1f} ms, max {:.1f} ms\n", times.size(),
               percentile(times, 0.5), *std::max_element(times.begin(), times.end()));
}

}  // namespace

int main() {
    // An exception ends the remaining benches and gives exit status 1. A bench that prints its own
    // message and returns lets the next one run.
    try {
        bench_watcher();
        // Made only after bench_watcher has returned and removed its own tree. The three terminal
        // benches share this folder, which outlives their shells.
        TempDir dir;
        bench_throughput(dir.path());
        bench_echo(dir.path());
        bench_interrupt(dir.path());
    } catch (const std::exception& e) {
        fmt::print(stderr, "bench-watch-terminal: {}\n", e.what());
        return 1;
    }
    return 0;
}
