/*
 * Reads the system clock, formats times in UTC and makes random version 4 UUIDs, with no state
 * shared between calls.
 */
#include "clock_ids.h"

#include <sys/random.h>

#include <chrono>
#include <cstdio>
#include <ctime>

#include "base/result.h"

namespace vantorelle::runtime {

int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string iso_time(int64_t ms) {
    // 1767323045678 splits into 1767323045 seconds and 678 milliseconds, giving
    // "2026-01-02T03:04:05.678Z".
    time_t secs = static_cast<time_t>(ms / 1000);
    struct tm tm_utc {};
    gmtime_r(&secs, &tm_utc);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm_utc.tm_year + 1900, tm_utc.tm_mon + 1,
                  tm_utc.tm_mday, tm_utc.tm_hour, tm_utc.tm_min, tm_utc.tm_sec, static_cast<int>(ms % 1000));
    return buf;
}

std::string uuid_v4() {
    unsigned char b[16];
    size_t got = 0;
    while (got < sizeof b) {
        // getrandom may return fewer bytes than asked for, so the loop continues from where it
        // stopped.
        ssize_t n = getrandom(b + got, sizeof b - got, 0);
        if (n < 0) fatal("getrandom failed");
        got += static_cast<size_t>(n);
    }
    // The high four bits become the version, 4 (0xab turns into 0x4b), and the top two bits of
    // byte 8 become the variant, 10 (0xff turns into 0xbf).
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    // 32 hex digits, 4 hyphens and the closing null.
    char out[37];
    std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                  b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return out;
}

}  // namespace vantorelle::runtime
