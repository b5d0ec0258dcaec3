#pragma once
// For tests: the records logged while it lives, as "LEVEL target message" lines, in place of the
// process's sink (which is put back when it is dropped).

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"

namespace vantorelle::test_support {

class LogCapture final : public LogSink {
public:
    explicit LogCapture(LogLevel level = LogLevel::Info) { set_log_sink(this, level); }
    ~LogCapture() override { set_log_sink(nullptr, LogLevel::Info); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    void write(LogLevel level, std::string_view target, std::string_view message) noexcept override {
        try {
            std::lock_guard lock(m_lock);
            m_lines.push_back(std::string(log_level_name(level)) + " " + std::string(target) + " " + std::string(message));
        } catch (...) {
        }
    }
    std::vector<std::string> lines() {
        std::lock_guard lock(m_lock);
        return m_lines;
    }

private:
    std::mutex m_lock;
    std::vector<std::string> m_lines;
};

}  // namespace vantorelle::test_support
