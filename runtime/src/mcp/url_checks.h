#pragma once
// Checks of the addresses a configuration names, on the parsed URL rather than on its text, each
// with a length cap, in one pass and without regular expressions.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vantorelle::runtime::mcp {

// Longer addresses are refused: nothing real comes close.
inline constexpr std::size_t kMaxUrlText = 8 * 1024;

// Whether `text` is an absolute http or https URL with a host, written as "http://" or
// "https://" (any case) followed by its authority, at most kMaxUrlText long.
bool is_http_url(std::string_view text);

// A client metadata document's address, which the authorisation server fetches and takes as the
// client id: https, a host, no user or password, a path of its own without "." or ".." segments,
// no fragment, nothing a parser could read another way (spaces, control characters,
// backslashes). Answers its normalised form (host in lower case, no default port), which is the
// client id, or why it is refused.
Result<std::string, std::string> check_client_metadata_url(std::string_view text);

}  // namespace vantorelle::runtime::mcp
