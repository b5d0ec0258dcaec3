/*
 * Keeps the first time of each named stage in one function-local static, in call order, and turns
 * the times into offsets from the main mark only when the line is built.
 */
#include "framework/startup_marks.h"

#include "base/log.h"

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace vantorelle::framework::startup {

namespace {

using Clock = std::chrono::system_clock;

struct Marks {
    Clock::time_point main{};
    std::vector<std::pair<std::string, Clock::time_point>> stages;
    bool logged = false;
};

Marks& marks() {
    static Marks m;
    return m;
}

}  // namespace

void mark_main() {
    // A default time point, the clock's epoch, means unset, so a repeated call keeps the first
    // time.
    if (marks().main == Clock::time_point{}) marks().main = Clock::now();
}

void mark(std::string_view stage) {
    Marks& m = marks();
    if (m.logged) return;
    for (const auto& [name, at] : m.stages)
        if (name == stage) return;
    m.stages.emplace_back(std::string(stage), Clock::now());
}

void log_marks() {
    Marks& m = marks();
    // Without a main mark this returns before setting `logged`, so stages still collect and a
    // later call can log.
    if (m.logged || m.main == Clock::time_point{}) return;
    m.logged = true;
    std::string line;
    for (const auto& [name, at] : m.stages) {
        if (!line.empty()) line += ", ";
        // Fractions are cut: 61.9 ms after main gives +61 ms.
        line += fmt::format("{} +{} ms", name, std::chrono::duration_cast<std::chrono::milliseconds>(at - m.main).count());
    }
    auto epoch_ms = std::chrono::duration_cast<std::chrono::milliseconds>(m.main.time_since_epoch()).count();
    log_info("vantorelle::framework", "start-up: {} (main at {} ms)", line, epoch_ms);
}

}  // namespace vantorelle::framework::startup
