#pragma once
// What the bridge bench and its bare baseline share: the byte pattern both pages check.

#include <cstddef>
#include <string>

namespace bench {

inline constexpr std::size_t kMiB = 1024 * 1024;
inline constexpr std::size_t kPatternBytes = 64 * kMiB;

// Byte i is (i * 131 + 7) & 255; the pages check samples of it.
inline const std::string& pattern() {
    static const std::string bytes = [] {
        std::string b(kPatternBytes, '\0');
        for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>((i * 131 + 7) & 255);
        return b;
    }();
    return bytes;
}

}  // namespace bench
