#pragma once
// What a fuzz target asserts: a property of the code under test that must hold for any input. A
// broken one prints what broke and aborts, which libFuzzer reports as a crash and keeps the
// input; the replay test fails on it.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#define FUZZ_CHECK(condition)                                                                  \
    do {                                                                                        \
        if (!(condition)) {                                                                     \
            std::fprintf(stderr, "%s:%d: property broken: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                       \
        }                                                                                       \
    } while (0)

namespace vantorelle::fuzz {

// Reads the input's leading bytes as the target's settings, then hands out the rest.
class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : m_text(reinterpret_cast<const char*>(data), size) {}

    // A byte of settings (0 once the input is used up).
    std::uint8_t byte() {
        if (m_text.empty()) return 0;
        auto b = static_cast<std::uint8_t>(m_text.front());
        m_text.remove_prefix(1);
        return b;
    }
    // A value in [low, high] from the next two bytes.
    std::size_t in_range(std::size_t low, std::size_t high) {
        std::size_t raw = (std::size_t{byte()} << 8) | byte();
        return low + raw % (high - low + 1);
    }
    std::string_view rest() const { return m_text; }

private:
    std::string_view m_text;
};

// Cuts `text` into pieces whose lengths the `seed` bytes choose (1 to 64 bytes each, cycling), so
// that a reader fed piece by piece can be compared with the same reader fed the text whole.
template <class Fn>
void in_pieces(std::string_view text, std::string_view seed, Fn&& piece) {
    std::size_t at = 0;
    std::size_t i = 0;
    while (at < text.size()) {
        std::size_t length = seed.empty() ? 7 : 1 + static_cast<std::uint8_t>(seed[i++ % seed.size()]) % 64;
        if (length > text.size() - at) length = text.size() - at;
        piece(text.substr(at, length));
        at += length;
    }
}

}  // namespace vantorelle::fuzz
