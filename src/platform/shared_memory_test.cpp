/*
 * Exercises sealed memory files and a shared region through the descriptor a receiver would get.
 * The tests create an object, read it back with contents, then try calls that seals should forbid
 * and expect them to fail. A sealed file is fixed from the start, while a region stays writable
 * through the mapping its creator holds.
 */
#include "platform/shared_memory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vantorelle::platform {
namespace {

// Sizes the result from fstat and reads with pread at offset 0, so the descriptor's file position
// is neither used nor moved and repeated calls start at the first byte.
std::string contents(int fd) {
    struct stat st {};
    EXPECT_EQ(fstat(fd, &st), 0);
    std::string out(static_cast<std::size_t>(st.st_size), '\0');
    EXPECT_EQ(pread(fd, out.data(), out.size(), 0), static_cast<ssize_t>(out.size()));
    return out;
}

TEST(SharedMemory, HoldsThePartsInOrderAndCannotChange) {
    // The big part is 12293 bytes, just past three pages, so a length rounded to pages would show;
    // the empty part must add nothing.
    std::string big(3 * 4096 + 5, 'x');
    std::vector<std::string_view> parts = {"head", "", big, "tail"};
    auto file = sealed_memory_file("vantorelle-test", parts);
    ASSERT_TRUE(file) << file.error();
    const int fd = file->get();
    EXPECT_EQ(contents(fd), "head" + big + "tail");

    const int seals = fcntl(fd, F_GET_SEALS);
    EXPECT_EQ(seals & (F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL),
              F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
    // Neither written, resized, mapped for writing, nor unsealed by whoever receives it.
    EXPECT_EQ(pwrite(fd, "y", 1, 0), -1);
    EXPECT_EQ(ftruncate(fd, 1), -1);
    EXPECT_EQ(mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0), MAP_FAILED);
    // Adding no seals at all still fails, because F_SEAL_SEAL rejects any further F_ADD_SEALS
    // call.
    EXPECT_EQ(fcntl(fd, F_ADD_SEALS, 0), -1);
    EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
}

TEST(SharedMemory, EmptyBytesMakeAnEmptySealedFile) {
    auto file = sealed_memory_file("vantorelle-test", std::string_view());
    ASSERT_TRUE(file) << file.error();
    EXPECT_EQ(contents(file->get()), "");
    EXPECT_EQ(ftruncate(file->get(), 10), -1);
}

TEST(SharedRegion, StaysWritableHereAndReadOnlyForWhoeverReceivesIt) {
    auto made = SharedRegion::create("vantorelle-test", 3 * 4096 + 1);
    ASSERT_TRUE(made) << made.error();
    SharedRegion region = std::move(made).value();
    // 12289 bytes round up to four pages, 16384, and size() reports the rounded length.
    ASSERT_EQ(region.size(), 4 * 4096u);
    // Written again and again through this process's own mapping; readers see every write.
    std::memcpy(region.data(), "first", 5);
    EXPECT_EQ(contents(region.fd()).substr(0, 5), "first");
    std::memcpy(region.data(), "again", 5);
    EXPECT_EQ(contents(region.fd()).substr(0, 5), "again");

    // A receiver (here: the same descriptor) cannot write, map for writing, resize or unseal it.
    const int fd = region.fd();
    EXPECT_EQ(pwrite(fd, "y", 1, 0), -1);
    EXPECT_EQ(mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0), MAP_FAILED);
    EXPECT_EQ(ftruncate(fd, 4096), -1);
    EXPECT_EQ(ftruncate(fd, 8 * 4096), -1);
    EXPECT_EQ(fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE), -1);
    EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    // Reading through a mapping of its own works.
    void* view = mmap(nullptr, region.size(), PROT_READ, MAP_SHARED, fd, 0);
    // Stops here on failure, since the next check reads through view.
    ASSERT_NE(view, MAP_FAILED);
    EXPECT_EQ(std::string(static_cast<const char*>(view), 5), "again");
    munmap(view, region.size());
}

}  // namespace
}  // namespace vantorelle::platform
