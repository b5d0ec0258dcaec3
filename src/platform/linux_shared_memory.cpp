#include "platform/shared_memory.h"

#include <fcntl.h>
#include <sys/mman.h>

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
    if (size > 0) {
        // Filled through a mapping: one copy, and no system call per part.
        void* map = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd.get(), 0);
        if (map == MAP_FAILED) return Err{fmt::format("cannot map a memory file: {}", std::strerror(errno))};
        auto* out = static_cast<char*>(map);
        for (auto part : parts) {
            std::memcpy(out, part.data(), part.size());
            out += part.size();
        }
        // The write seal needs every writable mapping gone.
        ::munmap(map, size);
    }
    if (::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
        return Err{fmt::format("cannot seal a memory file: {}", std::strerror(errno))};
    return fd;
}

}  // namespace vantorelle::platform
