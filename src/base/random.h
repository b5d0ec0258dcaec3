#pragma once
// Random bytes from the system's source (getrandom, OpenSSL's generator where it is missing) and
// random version 4 UUIDs. Interrupted reads are retried; a failing source is an error for the
// caller to handle, never the end of the process.

#include <cstdint>
#include <span>
#include <string>

#include "base/result.h"

namespace vantorelle {

// Fills `out` with cryptographically strong random bytes.
Result<void, std::string> fill_random(std::span<std::uint8_t> out);

// `count` random bytes.
Result<std::string, std::string> random_bytes(std::size_t count);

// "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx" in lower case. Identifiers need to be unique, not
// secret: when the system source fails, the time and a process-wide counter mixed through a
// seeded generator stand in, so this never fails.
std::string uuid_v4();

}  // namespace vantorelle
