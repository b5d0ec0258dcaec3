/*
 * Builds memory files that can be handed to other processes by descriptor, with seals that limit
 * what a receiver can do to them. One kind is filled from text parts and then frozen for everyone;
 * the other keeps a single writable mapping for its owner. Both follow the order size, fill or
 * map, seal, because the seals would refuse the earlier steps. A SharedRegion owns its descriptor
 * and mapping together, and a move hands over both.
 */
#include "platform/shared_memory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/uio.h>

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <utility>
#include <vector>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>

namespace vantorelle::platform {

Result<UniqueFd, std::string> sealed_memory_file(const char* name, std::span<const std::string_view> parts) {
    std::size_t size = 0;
    for (auto part : parts) size += part.size();
    UniqueFd fd(::memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!fd) return Err{fmt::format("cannot create a memory file: {}", std::strerror(errno))};
    if (::ftruncate(fd.get(), static_cast<off_t>(size)) != 0)
        return Err{fmt::format("cannot size a memory file: {}", std::strerror(errno))};
    // Written with the file's own writes rather than through a mapping: the kernel fills its pages
    // directly, without faulting them into this process first (several times faster here).
    std::vector<iovec> iov;
    iov.reserve(std::min<std::size_t>(parts.size(), IOV_MAX));
    std::size_t next = 0;  // the first part not yet fully written
    std::size_t skip = 0;  // bytes of that part already written
    off_t offset = 0;
    while (next < parts.size()) {
        iov.clear();
        for (std::size_t i = next; i < parts.size() && iov.size() < IOV_MAX; ++i) {
            std::string_view part = parts[i];
            if (i == next) part.remove_prefix(skip);
            // Empty parts are left out. If only those remain, the list stays empty and the loop
            // must end, since a write of 0 bytes would be taken for a failure.
            if (!part.empty()) iov.push_back({const_cast<char*>(part.data()), part.size()});
        }
        if (iov.empty()) break;
        const ssize_t n = ::pwritev(fd.get(), iov.data(), static_cast<int>(iov.size()), offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return Err{fmt::format("cannot fill a memory file: {}", std::strerror(n < 0 ? errno : EIO))};
        offset += n;
        // Move past what was written.
        auto left = static_cast<std::size_t>(n);
        // With parts "abc" and "defgh" and 5 bytes written, the first part uses 3, the remaining 2
        // become `skip`, and the next round starts at "fgh". The >= also steps over empty parts
        // when `left` is 0.
        while (next < parts.size() && left >= parts[next].size() - skip) {
            left -= parts[next].size() - skip;
            skip = 0;
            ++next;
        }
        skip += left;
    }
    if (::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
        return Err{fmt::format("cannot seal a memory file: {}", std::strerror(errno))};
    return fd;
}

Result<SharedRegion, std::string> SharedRegion::create(const char* name, std::size_t size) {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    // Rounds up to whole pages, at least one, since mmap() refuses a length of 0. With 4096-byte
    // pages, 5000 becomes 8192 and 0 becomes 4096.
    size = std::max<std::size_t>((size + page - 1) / page * page, page);
    SharedRegion region;
    region.m_fd = UniqueFd(::memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!region.m_fd) return Err{fmt::format("cannot create a memory file: {}", std::strerror(errno))};
    if (::ftruncate(region.m_fd.get(), static_cast<off_t>(size)) != 0)
        return Err{fmt::format("cannot size a memory file: {}", std::strerror(errno))};
    void* map = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, region.m_fd.get(), 0);
    if (map == MAP_FAILED) return Err{fmt::format("cannot map a memory file: {}", std::strerror(errno))};
    // Stored before sealing, so that if the seals fail the destructor of `region` unmaps the
    // memory.
    region.m_data = static_cast<char*>(map);
    region.m_size = size;
    // The mapping made above stays writable; no later one, here or in a receiver, can be.
    if (::fcntl(region.m_fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_FUTURE_WRITE | F_SEAL_SEAL) != 0)
        return Err{fmt::format("cannot seal a memory file: {}", std::strerror(errno))};
    return region;
}

SharedRegion::SharedRegion(SharedRegion&& other) noexcept
    : m_fd(std::move(other.m_fd)), m_data(std::exchange(other.m_data, nullptr)), m_size(std::exchange(other.m_size, 0)) {}

// The old mapping is released first. Without the self-check, a self-assignment would unmap the
// memory that the object goes on pointing to.
SharedRegion& SharedRegion::operator=(SharedRegion&& other) noexcept {
    if (this == &other) return *this;
    if (m_data) ::munmap(m_data, m_size);
    m_fd = std::move(other.m_fd);
    m_data = std::exchange(other.m_data, nullptr);
    m_size = std::exchange(other.m_size, 0);
    return *this;
}

SharedRegion::~SharedRegion() {
    if (m_data) ::munmap(m_data, m_size);
}

}  // namespace vantorelle::platform
