#pragma once
// When something a peer gives a lifetime in seconds expires: milliseconds since the Unix epoch,
// computed without overflow whatever the peer sent. Never before `now` (a lifetime below zero
// ends at once) and never past kLatestExpiryMs, the largest time every reader of a stored expiry
// can hold (a signed 64-bit count).

#include <cstdint>
#include <limits>

namespace vantorelle {

inline constexpr std::uint64_t kLatestExpiryMs = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// For a whole number of seconds.
std::uint64_t expiry_after(std::uint64_t now_ms, std::uint64_t seconds);

// For a lifetime as a JSON number: fractions count to the millisecond, below zero (or not a
// number) is zero, and anything too large for the range ends at kLatestExpiryMs.
std::uint64_t expiry_after(std::uint64_t now_ms, double seconds);

}  // namespace vantorelle
