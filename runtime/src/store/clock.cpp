/*
 * Reads the system clock as whole milliseconds since the epoch and formats such counts as UTC text
 * with millisecond precision.
 */
#include "store/clock.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace vantorelle::runtime {

int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string iso_time(int64_t ms) {
    // 1500 splits into second 1 and remainder 500, giving "1970-01-01T00:00:01.500Z".
    time_t secs = static_cast<time_t>(ms / 1000);
    struct tm tm_utc {};
    gmtime_r(&secs, &tm_utc);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm_utc.tm_year + 1900, tm_utc.tm_mon + 1,
                  tm_utc.tm_mday, tm_utc.tm_hour, tm_utc.tm_min, tm_utc.tm_sec, static_cast<int>(ms % 1000));
    return buf;
}

}  // namespace vantorelle::runtime
