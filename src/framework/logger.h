#pragma once
// The host's log: one line per record, to stdout and to a single size-capped file.
//
//   [2024-05-01][13:04:59][vantorelle::auth][INFO] signed in
//
// Date and time are UTC. The file never grows past its limit: a write that would take it there
// deletes it and starts a fresh one, so there is only ever one log file.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vantorelle::framework {

enum class LogLevel { Error, Warn, Info, Debug, Trace };

struct LogConfig {
    LogLevel min_level = LogLevel::Info;
    std::optional<std::filesystem::path> file;
    std::uint64_t max_file_bytes = 40000;
    bool to_stdout = true;
};

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view log_level_name(LogLevel level);

// One complete line, ending in "\n".
std::string format_log_line(std::chrono::system_clock::time_point when, std::string_view target, LogLevel level,
                            std::string_view message);

class Logger {
public:
    using Level = LogLevel;

    Logger() = default;
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    // The process-wide logger the log_* helpers write to.
    static Logger& global();

    // (Re)configures the logger. Creates the log file's folder when missing and empties an
    // existing file that is already over the limit. A file that cannot be opened turns file
    // output off, with one note on stderr. Never throws.
    void init(LogConfig config) noexcept;

    // True when a record of `level` would be written; cheap, no lock.
    bool enabled(Level level) const noexcept {
        return static_cast<int>(level) <= m_max_level.load(std::memory_order_relaxed);
    }

    void write(Level level, std::string_view target, std::string_view message) noexcept;

    // Closes the file; later records go to stdout only (if enabled).
    void close() noexcept;

private:
    void open_file_locked(bool truncate) noexcept;
    void disable_file_locked(std::string_view what, int err) noexcept;

    std::atomic<int> m_max_level{static_cast<int>(Level::Info)};
    std::mutex m_mutex;
    LogConfig m_config;
    int m_fd = -1;
    std::uint64_t m_file_size = 0;
    bool m_file_failed_noted = false;
};

}  // namespace vantorelle::framework
