#pragma once
// Semantic versions (major.minor.patch, an optional pre-release after "-" and optional build
// metadata after "+"), parsed strictly: numeric parts without leading zeros, identifiers of ASCII
// letters, digits and "-", none empty.

#include "base/result.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vantorelle::updates {

struct SemVer {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string> pre_release;  // dot-separated identifiers
    std::vector<std::string> build;        // dot-separated identifiers

    bool operator==(const SemVer&) const = default;
    std::string to_string() const;
};

Result<SemVer, std::string> parse_semver(std::string_view text);

// The comparator given to the updater: a release is offered when its version differs from the
// running one in any of major, minor, patch, pre-release or build metadata, so an older release
// is offered like a newer one and only the very same version is not. A version that does not
// parse is never offered.
bool release_version_differs(const SemVer& running, const SemVer& release);

}  // namespace vantorelle::updates
