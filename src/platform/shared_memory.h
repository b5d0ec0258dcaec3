#pragma once
// Shared memory to hand bytes to another process without a pipe.
//
// sealed_memory_file: an anonymous memory file filled once and sealed, so the receiver can map it
// knowing it can neither shrink (no SIGBUS on access) nor change under it.
//
// SharedRegion: a memory file of fixed size that this process keeps mapped for writing and fills
// again and again, so its pages stay in place between uses (a fresh file per transfer costs a page
// fault per page on both sides, which dominates large transfers). It is sealed at once against
// resizing and against any new writer: whoever receives the descriptor can map it for reading
// only (no SIGBUS, no writes back into this process's memory); which parts hold what, and when
// they may be written again, is for the two sides to agree.

#include "base/result.h"
#include "base/unique_fd.h"

#include <cstddef>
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

class SharedRegion {
public:
    // A region of `size` bytes (rounded up to whole pages), mapped with its pages in place.
    static Result<SharedRegion, std::string> create(const char* name, std::size_t size);

    SharedRegion() = default;
    SharedRegion(SharedRegion&& other) noexcept;
    SharedRegion& operator=(SharedRegion&& other) noexcept;
    SharedRegion(const SharedRegion&) = delete;
    SharedRegion& operator=(const SharedRegion&) = delete;
    ~SharedRegion();

    char* data() const { return m_data; }
    std::size_t size() const { return m_size; }
    // The memory file, for handing to the reader (duplicate it: the region keeps its own).
    int fd() const { return m_fd.get(); }

private:
    UniqueFd m_fd;
    char* m_data = nullptr;
    std::size_t m_size = 0;
};

}  // namespace vantorelle::platform
