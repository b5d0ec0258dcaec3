#pragma once
// File access confined to one folder. Every path is resolved from a handle on the folder with
// openat2(RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS), so "..", absolute paths and symlinks that lead
// out are refused even when a link is swapped in between checks. Without openat2 the fallback
// walks component by component with O_NOFOLLOW and refuses every symlink.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/unique_fd.h"

namespace vantorelle::runtime {

struct DirEntry {
    std::string path;  // relative to the root, "/"-separated
    bool is_dir = false;
    int64_t size = 0;
};

class ConfinedDir {
public:
    static Result<ConfinedDir, std::string> open(const std::string& root);

    const std::string& root() const { return m_root; }
    int fd() const { return m_fd.get(); }

    // Reads at most `cap` bytes; `truncated` is set when the file holds more.
    Result<std::string, std::string> read_file(const std::string& rel, size_t cap, bool& truncated) const;
    // Creates missing parent folders; replaces the file's contents atomically (temp file beside it,
    // renamed over it), keeping its mode. Only a regular file is replaced.
    Result<void, std::string> write_file(const std::string& rel, const std::string& data) const;
    // One level; sorted by name.
    Result<std::vector<DirEntry>, std::string> list(const std::string& rel) const;
    // Every file and folder below `rel`, without following links, at most `max` entries, sorted; one
    // folder is open at a time.
    Result<std::vector<DirEntry>, std::string> walk(const std::string& rel, size_t max) const;

    // Whether links inside the root are followed while resolving a path (links out never are).
    enum class Links { Follow, Refuse };
    // Opens `rel` beneath the root with `flags`; `mode` for creation.
    Result<UniqueFd, std::string> open_beneath(const std::string& rel, int flags, unsigned mode = 0,
                                               Links links = Links::Follow) const;

private:
    std::string m_root;
    UniqueFd m_fd;
};

// Refusal text for paths, shared by the tools: empty when acceptable.
std::string check_relative_path(const std::string& rel);

}  // namespace vantorelle::runtime
