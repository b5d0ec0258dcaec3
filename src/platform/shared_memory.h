#pragma once
// Read-only shared memory to hand bytes to another process without a pipe: an anonymous memory
// file filled once and sealed, so the receiver can map it knowing it can neither shrink (no
// SIGBUS on access) nor change under it.

#include "base/result.h"
#include "base/unique_fd.h"

#include <span>
#include <string>
#include <string_view>

namespace vantorelle::platform {

// A sealed memory file holding a copy of the parts, one after the other. `name` shows up in
// /proc/<pid>/maps of whoever maps it ("memfd:<name>").
Result<UniqueFd, std::string> sealed_memory_file(const char* name, std::span<const std::string_view> parts);

inline Result<UniqueFd, std::string> sealed_memory_file(const char* name, std::string_view bytes) {
    return sealed_memory_file(name, std::span<const std::string_view>(&bytes, 1));
}

}  // namespace vantorelle::platform
