#pragma once
// The update feed: one JSON document at the updater's endpoint that names the current release
// and, for each platform, its package (docs/updates.md). An endpoint that answers 204 has no
// release to offer.
//
//   {
//     "version": "1.1.0",
//     "published": "2025-06-01T12:00:00Z",
//     "notes": "What changed",
//     "packages": {
//       "linux-x64": { "url": "vantorelle-1.1.0-linux-x64.tar.gz", "size": 48213077,
//                      "signature": "untrusted comment: ...\nRUQ...\ntrusted comment: ...\n...\n" }
//     }
//   }

#include "base/result.h"
#include "updates/semver.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantorelle::updates {

// The feed document is small; anything larger is refused unread.
inline constexpr std::size_t kFeedLimit = 1024 * 1024;
// How deep the feed may nest.
inline constexpr std::size_t kFeedDepth = 16;
// The largest package the updater downloads.
inline constexpr std::uint64_t kPackageLimit = 2ull * 1024 * 1024 * 1024;

// A release the feed offers for this platform.
struct Release {
    std::string version;  // as the feed writes it
    SemVer semver;
    std::string notes;
    std::string published;
    std::string url;        // absolute https address of the package
    std::uint64_t size = 0; // the package's length in bytes
    std::string signature;  // the text of the package's minisign signature file
};

// Reads a feed fetched from `feed_url` and picks the package for `target` ("linux-x64").
// nullopt when the feed has no package for the target. Relative package addresses are
// resolved against the feed's address; the result must be https.
Result<std::optional<Release>, std::string> parse_feed(std::string_view text, const std::string& feed_url,
                                                       std::string_view target);

// The absolute form of `reference` read relative to `base`; nullopt when it does not resolve.
std::optional<std::string> resolve_reference(const std::string& base, const std::string& reference);

}  // namespace vantorelle::updates
