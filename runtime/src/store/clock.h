#pragma once
// Times of the store's records: milliseconds since the epoch and their ISO 8601 texts.

#include <cstdint>
#include <string>

namespace vantorelle::runtime {

int64_t now_ms();
// "2026-01-02T03:04:05.678Z"
std::string iso_time(int64_t ms);

}  // namespace vantorelle::runtime
