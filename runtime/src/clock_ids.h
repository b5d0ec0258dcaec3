#pragma once
// Times and identifiers: milliseconds since the epoch, ISO 8601 texts, random UUID v4 texts
// (base's uuid_v4).

#include <cstdint>
#include <string>

#include "base/random.h"

namespace vantorelle::runtime {

// base's clock as the runtime's records store it (signed).
int64_t now_ms();
// "2026-01-02T03:04:05.678Z"
std::string iso_time(int64_t ms);

}  // namespace vantorelle::runtime
