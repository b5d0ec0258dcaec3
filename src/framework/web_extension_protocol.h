#pragma once
// What the host and its web process extension (web_extension/) agree on. Kept free of
// dependencies: the extension is a separate library loaded into WebKit's web process.
//
// Extension → host (webkit_web_page_send_message_to_view):
//   "vantorelle.open" (s key)         the page's top frame asks for its deliveries; the reply is
//                                     "vantorelle.open" (b accepted)
// Host → extension (webkit_web_view_send_message_to_page), every one carrying the key of the load
// it is meant for:
//   "vantorelle.ring" (s key, t slot_size, u slots), fd 0: the load's shared region (sealed: no
//                                     resizing, no writer but the host's own mapping), `slots`
//                                     slots of `slot_size` bytes. Sent once per load, right after
//                                     the open is accepted and so before any message naming a
//                                     slot. A slot is the host's to fill again once the message
//                                     naming it has been replied to.
//   "vantorelle.batch" (s key, t length, ay inline, i slot): one batch of channel frames (the
//                                     poll's frame format): in `inline` when it is not empty, else
//                                     in ring slot `slot`, else (slot -1) in a sealed memory file,
//                                     fd 0. Replied to once the page has had it, which paces the
//                                     host.
//   "vantorelle.piece" (s key, t ref, t total, t offset, u slot, t length): `length` bytes of the
//                                     answer the page knows by `ref` (`total` bytes in all), to go
//                                     at `offset`, in ring slot `slot`. The pieces of an answer
//                                     come in order; replied to once copied.
//   "vantorelle.bytes" (s key, t ref, t length), fd 0: all bytes of the answer `ref` in a file
//                                     (a sealed memory file, or an open regular file that is read,
//                                     not mapped). Replied to once handed over or dropped.
// Every reply to a host message is the message's name with (b done, x received, x array_us,
// x copy_us, x finished): whether the page got what it was meant to; when the extension had the
// message and when it was done with it (microseconds of the monotonic clock, which both processes
// share; done means the page's callback returned); and how long allocating the page's array and
// copying into it took (microseconds; for an answer whose array was allocated when the page asked
// for it, that allocation counts with its first piece or its file). The host keeps them as the
// stages of each delivery.

#include <cstdint>
#include <string_view>

namespace vantorelle::framework::web_extension {

// Raised whenever a message's meaning changes: an extension of another version exposes nothing.
inline constexpr std::uint32_t kProtocolVersion = 2;

inline constexpr std::string_view kDirectoryName = "web-extensions";
inline constexpr std::string_view kLibraryName = "libvantorelle-web-extension.so";

inline constexpr const char* kOpen = "vantorelle.open";
inline constexpr const char* kRing = "vantorelle.ring";
inline constexpr const char* kBytes = "vantorelle.bytes";
inline constexpr const char* kPiece = "vantorelle.piece";
inline constexpr const char* kBatch = "vantorelle.batch";

// The GVariant type of every reply to a host message.
inline constexpr const char* kReplyType = "(bxxxx)";

// Names of the memory files (they show in /proc/<pid>/maps as "memfd:<name>").
inline constexpr const char* kBytesMemoryName = "vantorelle-bytes";
inline constexpr const char* kBatchMemoryName = "vantorelle-batch";
inline constexpr const char* kRingMemoryName = "vantorelle-ring";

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
