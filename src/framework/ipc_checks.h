#pragma once
// The checks every bridge request passes before it can reach a command.

#include <optional>
#include <string_view>

namespace vantorelle::framework {

inline constexpr std::string_view kEmbeddedScheme = "vantorelle";
inline constexpr std::string_view kEmbeddedHost = "localhost";
inline constexpr std::string_view kEmbeddedOrigin = "vantorelle://localhost";
inline constexpr std::string_view kIpcScheme = "ipc";

// True when the URL is a page of the embedded origin (vantorelle://localhost, any path).
bool is_embedded_page_url(std::string_view url);

// Compares two secrets in time independent of where they differ.
bool constant_time_equal(std::string_view a, std::string_view b);

// A message from the page's message handler is trusted when the web view shows a page of the
// embedded origin and the message carries the current page load's key. The handler cannot tell
// which frame posted a message, so the key (injected into the top frame only) is what tells the
// top frame from a sub-frame.
bool message_is_trusted(std::string_view view_uri, std::string_view key, std::string_view current_key);

// A request is trusted when the web view shows a page of the embedded origin, the request's
// Origin header is that origin, and it carries the current page load's key.
bool request_is_trusted(std::string_view view_uri, std::optional<std::string_view> origin_header,
                        std::optional<std::string_view> key_header, std::string_view current_key);

}  // namespace vantorelle::framework
