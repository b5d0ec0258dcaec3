/*
 * Draws random bytes from the system and shapes 16 of them into version 4 UUIDs. Both random_bytes
 * and uuid_v4 go through fill_random; the first hands its error on, the second falls back to a
 * seeded generator.
 */
#include "base/random.h"

#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>

#include <openssl/rand.h>

namespace vantorelle {

Result<void, std::string> fill_random(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
        if (n >= 0) {
            // A call may deliver fewer bytes than asked, so the next one continues behind those
            // already filled.
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (errno == EINTR) continue;
        // Saved now because the OpenSSL call may change errno before the message is built.
        const int error = errno;
        // A kernel without getrandom: OpenSSL reads the system source its own way.
        if (RAND_bytes(out.data() + done, static_cast<int>(out.size() - done)) == 1) return {};
        return Err{std::string("the system random source failed: ") + std::strerror(error)};
    }
    return {};
}

Result<std::string, std::string> random_bytes(std::size_t count) {
    std::string bytes(count, '\0');
    TRY_VOID(fill_random(std::span(reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size())));
    return bytes;
}

std::string uuid_v4() {
    std::uint8_t b[16];
    if (!fill_random(b)) {
        static std::atomic<std::uint64_t> counter{0};
        const auto now = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        // The counter gives calls within one clock tick different seed inputs.
        std::mt19937_64 mix(now ^ (counter.fetch_add(1) * 0x9E3779B97F4A7C15ull) ^
                            (static_cast<std::uint64_t>(::getpid()) << 32) ^ reinterpret_cast<std::uintptr_t>(&b));
        for (std::size_t i = 0; i < sizeof b; i += 8) {
            const std::uint64_t v = mix();
            std::memcpy(b + i, &v, 8);
        }
    }
    // Keeps the low four bits and sets the version digit: 0xab becomes 0x4b.
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
    // Forces the top two bits to 10: 0xff becomes 0xbf.
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
    // 32 hex digits, 4 hyphens and the closing NUL.
    char out[37];
    std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                  b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return out;
}

}  // namespace vantorelle
