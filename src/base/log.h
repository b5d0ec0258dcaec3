#pragma once
// Logging calls for every layer of the host:
//
//   log_info("vantorelle::auth", "signed in as {}", account_id);
//
// Records go to the process's log sink. The application installs its file logger as the sink at
// start-up; until then (and in programs that install none) records of Info and above go to
// standard output in the same line format. A record below the level costs one relaxed load; its
// message is never formatted.

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace vantorelle {

enum class LogLevel { Error, Warn, Info, Debug, Trace };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view log_level_name(LogLevel level);

// One complete line, ending in "\n", date and time in UTC:
//   [2024-05-01][13:04:59][vantorelle::auth][INFO] signed in
std::string format_log_line(std::chrono::system_clock::time_point when, std::string_view target, LogLevel level,
                            std::string_view message);

// Where records end up. Called from any thread; must not throw.
class LogSink {
public:
    virtual ~LogSink() = default;
    virtual void write(LogLevel level, std::string_view target, std::string_view message) noexcept = 0;
};

// Installs the process's sink (not owned; it must outlive every later record) and the most verbose
// level that is written. A null sink restores the standard-output default.
void set_log_sink(LogSink* sink, LogLevel max_level) noexcept;

// True when a record of `level` would be written; cheap, no lock.
bool log_enabled(LogLevel level) noexcept;

// Hands one formatted record to the sink.
void log_write(LogLevel level, std::string_view target, std::string_view message) noexcept;

template <class... Args>
void log_at(LogLevel level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) noexcept {
    if (!log_enabled(level)) return;
    try {
        log_write(level, target, fmt::format(format, std::forward<Args>(args)...));
    } catch (...) {
        // A formatter that throws (or an allocation failure) loses this record, nothing more.
    }
}

template <class... Args>
void log_error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) noexcept {
    log_at(LogLevel::Error, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void log_warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) noexcept {
    log_at(LogLevel::Warn, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void log_info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) noexcept {
    log_at(LogLevel::Info, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void log_debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) noexcept {
    log_at(LogLevel::Debug, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void log_trace(std::string_view target, fmt::format_string<Args...> format, Args&&... args) noexcept {
    log_at(LogLevel::Trace, target, format, std::forward<Args>(args)...);
}

}  // namespace vantorelle
