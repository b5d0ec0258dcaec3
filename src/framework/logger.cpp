/*
 * Formats records into lines and sends them to stdout and to one size-capped file. One mutex
 * covers the configuration, the descriptor and the running byte count, while the level sits in an
 * atomic so that filtering takes no lock. The two helpers ending in _locked expect their caller to
 * hold that mutex. When opening or writing fails, the descriptor goes back to -1 and the path is
 * dropped, so file output stays off until the next init.
 */
#include "framework/logger.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/unique_fd.h"
#include "platform/paths.h"

namespace vantorelle::framework {


Logger::~Logger() { close(); }

Logger& Logger::global() {
    // Never destroyed: records may still arrive from threads while the process exits.
    static Logger* const instance = new Logger();
    return *instance;
}

void Logger::start(LogConfig config) noexcept {
    const LogLevel level = config.min_level;
    // Configured before it becomes the sink, so the first record routed here already meets the new
    // level and file.
    global().init(std::move(config));
    set_log_sink(&global(), level);
}

void Logger::init(LogConfig config) noexcept {
    std::lock_guard lock(m_mutex);
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
    m_file_size = 0;
    m_file_failed_noted = false;
    try {
        m_config = std::move(config);
    } catch (...) {
        m_config = LogConfig{};
    }
    m_max_level.store(static_cast<int>(m_config.min_level), std::memory_order_relaxed);
    if (!m_config.file) return;

    if (m_config.file->has_parent_path()) {
        auto made = platform::ensure_private_dir(m_config.file->parent_path());
        if (!made.ok()) {
            std::fprintf(stderr, "vantorelle: file logging is off: %s\n", made.error().c_str());
            m_file_failed_noted = true;
            m_config.file.reset();
            return;
        }
    }
    open_file_locked(/*truncate=*/false);
    if (m_fd >= 0 && m_file_size > m_config.max_file_bytes) {
        ::close(m_fd);
        m_fd = -1;
        open_file_locked(/*truncate=*/true);
    }
}

void Logger::open_file_locked(bool truncate) noexcept {
    const char* path = m_config.file->c_str();
    // O_APPEND puts each write at the current end of the file, and O_NOFOLLOW makes the open fail
    // when the last path component is a symbolic link.
    int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW;
    if (truncate) flags |= O_TRUNC;
    m_fd = ::open(path, flags, 0600);
    if (m_fd < 0) return disable_file_locked("cannot open", errno);
    struct stat st {};
    if (::fstat(m_fd, &st) != 0) return disable_file_locked("cannot inspect", errno);
    if (!S_ISREG(st.st_mode)) return disable_file_locked("not a regular file:", EINVAL);
    m_file_size = static_cast<std::uint64_t>(st.st_size);
}

void Logger::disable_file_locked(std::string_view what, int err) noexcept {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
    if (!m_file_failed_noted) {
        std::fprintf(stderr, "vantorelle: file logging is off: %.*s %s: %s\n", static_cast<int>(what.size()),
                     what.data(), m_config.file ? m_config.file->c_str() : "", std::strerror(err));
        m_file_failed_noted = true;
    }
    // Comes last because the note above still prints the path.
    m_config.file.reset();
}

void Logger::write(Level level, std::string_view target, std::string_view message) noexcept {
    if (!enabled(level)) return;
    // Formatted before the lock is taken, so threads wait only for output; a failed allocation
    // drops the record.
    std::string line;
    try {
        line = format_log_line(std::chrono::system_clock::now(), target, level, message);
    } catch (...) {
        return;
    }

    std::lock_guard lock(m_mutex);
    if (m_config.to_stdout) {
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
    }
    if (m_fd < 0) return;

    // With a limit of 100 and 90 bytes stored, a 20-byte line would make 110, so the file is
    // replaced and the count restarts at 20. An empty file is not replaced, since a fresh one
    // would offer no more room.
    if (m_file_size + line.size() > m_config.max_file_bytes && m_file_size > 0) {
        // Start over rather than grow past the limit; the old file goes entirely.
        ::close(m_fd);
        m_fd = -1;
        ::unlink(m_config.file->c_str());
        open_file_locked(/*truncate=*/true);
        if (m_fd < 0) return;
    }
    if (!write_all(m_fd, line)) return disable_file_locked("cannot write", errno);
    m_file_size += line.size();
}

void Logger::close() noexcept {
    std::lock_guard lock(m_mutex);
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
    m_config.file.reset();
}

}  // namespace vantorelle::framework
