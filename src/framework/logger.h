#pragma once
// The host's log sink: one line per record (the format of base/log.h, UTC), to stdout and to a
// single size-capped file. The file never grows past its limit: a write that would take it there
// deletes it and starts a fresh one, so there is only ever one log file.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/log.h"

namespace vantorelle::framework {

struct LogConfig {
    LogLevel min_level = LogLevel::Info;
    std::optional<std::filesystem::path> file;
    std::uint64_t max_file_bytes = 40000;
    bool to_stdout = true;
};

class Logger final : public LogSink {
public:
    using Level = LogLevel;

    Logger() = default;
    ~Logger() override;
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    // The process-wide logger.
    static Logger& global();
    // Configures the process-wide logger and makes it the sink of the log_* calls.
    static void start(LogConfig config) noexcept;

    // (Re)configures the logger. Creates the log file's folder when missing and empties an
    // existing file that is already over the limit. A file that cannot be opened turns file
    // output off, with one note on stderr. Never throws.
    void init(LogConfig config) noexcept;

    // True when a record of `level` would be written; cheap, no lock.
    bool enabled(Level level) const noexcept {
        return static_cast<int>(level) <= m_max_level.load(std::memory_order_relaxed);
    }

    void write(Level level, std::string_view target, std::string_view message) noexcept override;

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
