#pragma once
// Times and identifiers: milliseconds since the epoch, ISO 8601 texts, random UUID v4 texts.

#include <cstdint>
#include <string>

namespace vantorelle::runtime {

int64_t now_ms();
// "2026-01-02T03:04:05.678Z"
std::string iso_time(int64_t ms);
std::string uuid_v4();

}  // namespace vantorelle::runtime
