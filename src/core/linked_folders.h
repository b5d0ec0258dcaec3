#pragma once
// The linked folders as the subsystems that only check against them see them (the runtime
// relay's message policy, the MCP project files). The folder set of AppState implements it;
// every call takes the set's lock for itself.

#include <filesystem>

namespace vantorelle {

class LinkedFolders {
public:
    virtual ~LinkedFolders() = default;
    // True when `path`, links resolved, is a linked folder or lies inside one, by whole components.
    virtual bool contains(const std::filesystem::path& path) const = 0;
    // Marks the linked folder holding `path` (the longest one) as used now.
    virtual void mark_used(const std::filesystem::path& path) = 0;
};

}  // namespace vantorelle
