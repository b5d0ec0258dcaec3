#pragma once
// Huge-page advice for large buffers that are about to be written for the first time. Their first
// write then faults once per 2 MiB instead of once per 4 KiB, which for a buffer of tens of MiB is
// most of its cost (far more so in a virtual machine, whose memory is backed on first touch).
// Only advice: the bytes stay as they are, and a kernel without huge pages ignores it. Kept free of
// dependencies: the web process extension uses it too.

#include <cstddef>
#include <cstdint>
#include <sys/mman.h>

namespace vantorelle::framework {

// Buffers smaller than this are left alone.
inline constexpr std::size_t kHugePageBufferBytes = 4 * 1024 * 1024;

// Advises the whole 2 MiB blocks inside [data, data + length).
inline void advise_huge_pages(void* data, std::size_t length) {
    constexpr std::uintptr_t block = 2 * 1024 * 1024;
    if (!data || length < kHugePageBufferBytes) return;
    const auto start = reinterpret_cast<std::uintptr_t>(data);
    const auto begin = (start + block - 1) & ~(block - 1);
    const auto end = (start + length) & ~(block - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace vantorelle::framework
