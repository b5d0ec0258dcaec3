#pragma once
// Logging calls for the whole host:
//
//   log_info("vantorelle::auth", "signed in as {}", account_id);
//
// A record below the configured level costs one relaxed load; its message is never formatted.

#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "framework/logger.h"

namespace vantorelle::framework {

template <class... Args>
void log_at(LogLevel level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) noexcept {
    Logger& logger = Logger::global();
    if (!logger.enabled(level)) return;
    try {
        logger.write(level, target, fmt::format(format, std::forward<Args>(args)...));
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

}  // namespace vantorelle::framework
