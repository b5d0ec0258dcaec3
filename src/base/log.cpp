/*
 * Filters log records by level and passes them to one process-wide sink. log_write compares the
 * level with g_max_level, then loads g_sink and falls back to the standard-output sink while that
 * pointer is null. An installed sink gets level, target and message unformatted; the fallback
 * builds its own line with format_log_line. Both settings are atomics, so threads read them
 * without a lock.
 */
#include "base/log.h"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <iterator>
#include <mutex>

namespace vantorelle {

namespace {

// Standard output, one whole line at a time.
class StdoutSink final : public LogSink {
public:
    void write(LogLevel level, std::string_view target, std::string_view message) noexcept override {
        std::string line;
        try {
            line = format_log_line(std::chrono::system_clock::now(), target, level, message);
        } catch (...) {
            return;
        }
        // Taken after formatting, so threads wait for each other only during output.
        std::lock_guard lock(m_mutex);
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
    }

private:
    std::mutex m_mutex;
};

StdoutSink& stdout_sink() {
    // Never destroyed: records may still arrive from threads while the process exits.
    static StdoutSink* const sink = new StdoutSink();
    return *sink;
}

std::atomic<LogSink*> g_sink{nullptr};
std::atomic<int> g_max_level{static_cast<int>(LogLevel::Info)};

}  // namespace

std::string_view log_level_name(LogLevel level) {
    switch (level) {
        case LogLevel::Error: return "ERROR";
        case LogLevel::Warn: return "WARN";
        case LogLevel::Info: return "INFO";
        case LogLevel::Debug: return "DEBUG";
        case LogLevel::Trace: return "TRACE";
    }
    return "INFO";
}

std::string format_log_line(std::chrono::system_clock::time_point when, std::string_view target, LogLevel level,
                            std::string_view message) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm utc {};
    gmtime_r(&seconds, &utc);
    std::string line;
    // A capacity hint: brackets, date, time, "INFO", space and newline make 32 characters; "ERROR"
    // needs 33 and may grow the string.
    line.reserve(32 + target.size() + message.size());
    fmt::format_to(std::back_inserter(line), "[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}\n", utc.tm_year + 1900,
                   utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, target, log_level_name(level),
                   message);
    return line;
}

void set_log_sink(LogSink* sink, LogLevel max_level) noexcept {
    g_max_level.store(static_cast<int>(max_level), std::memory_order_relaxed);
    // Pairs with the acquire load in log_write: a thread that sees the new pointer also sees what
    // was written to the sink before this call.
    g_sink.store(sink, std::memory_order_release);
}

bool log_enabled(LogLevel level) noexcept {
    // Lower values are more severe: at Info (2), Warn (1) passes and Debug (3) does not.
    return static_cast<int>(level) <= g_max_level.load(std::memory_order_relaxed);
}

void log_write(LogLevel level, std::string_view target, std::string_view message) noexcept {
    // log_at has checked already; this covers direct callers.
    if (!log_enabled(level)) return;
    LogSink* sink = g_sink.load(std::memory_order_acquire);
    (sink ? *sink : static_cast<LogSink&>(stdout_sink())).write(level, target, message);
}

}  // namespace vantorelle
