#pragma once
// What the host and its web process extension (web_extension/) agree on. Kept free of
// dependencies: the extension is a separate library loaded into WebKit's web process.
//
// Extension → host (webkit_web_page_send_message_to_view):
//   "vantorelle.open" (s key)         the page's top frame asks for its deliveries; the reply is
//                                     "vantorelle.open" (b accepted)
// Host → extension (webkit_web_view_send_message_to_page):
//   "vantorelle.bytes" (s key, t ref, t length), fd 0: a sealed memory file of `length` bytes,
//                                     the bytes of the answer the page knows by `ref`
//   "vantorelle.batch" (s key, t length, ay inline), fd 0 when `inline` is empty: one batch of
//                                     channel frames (the poll's frame format); replied to once
//                                     the page has had it, which paces the host

#include <cstdint>
#include <string_view>

namespace vantorelle::framework::web_extension {

// Raised whenever a message's meaning changes: an extension of another version exposes nothing.
inline constexpr std::uint32_t kProtocolVersion = 1;

inline constexpr std::string_view kDirectoryName = "web-extensions";
inline constexpr std::string_view kLibraryName = "libvantorelle-web-extension.so";

inline constexpr const char* kOpen = "vantorelle.open";
inline constexpr const char* kBytes = "vantorelle.bytes";
inline constexpr const char* kBatch = "vantorelle.batch";

// Names of the memory files (they show in /proc/<pid>/maps as "memfd:<name>").
inline constexpr const char* kBytesMemoryName = "vantorelle-bytes";
inline constexpr const char* kBatchMemoryName = "vantorelle-batch";

// True when `url` is a page of `origin` ("scheme://host"): the authority ends right after it.
inline bool is_page_of(std::string_view url, std::string_view origin) {
    if (url.size() < origin.size() || url.substr(0, origin.size()) != origin) return false;
    if (url.size() == origin.size()) return true;
    const char next = url[origin.size()];
    return next == '/' || next == '?' || next == '#';
}

// The global the extension defines in the top frame of an embedded page, for the host's
// bootstrap script to take (and delete) before any page script runs.
inline constexpr const char* kNativeGlobal = "__VANTORELLE_NATIVE__";

}  // namespace vantorelle::framework::web_extension
