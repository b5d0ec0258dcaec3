#pragma once
// The challenges of a WWW-Authenticate header (HTTP semantics, section 11): one or more
// challenges separated by commas, each an auth scheme followed by a token68 or by a list of
// auth-params (`name=token` or `name="quoted string"` with backslash escapes). Schemes and
// parameter names are case-insensitive; they are kept in lower case.
//
// The reader is one pass over the text with no recursion and no backtracking, and refuses a text
// longer than kMaxChallengeText, so whatever a server sends costs at most that much.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantorelle::runtime::mcp {

// Longer headers are not read: real challenges are a few hundred bytes.
inline constexpr std::size_t kMaxChallengeText = 16 * 1024;

struct AuthChallenge {
    std::string scheme;  // lower case, e.g. "bearer"
    std::string token68; // when the challenge carries one instead of parameters
    std::vector<std::pair<std::string, std::string>> params;  // names in lower case, values unquoted
};

// The challenges of the header's value, in order; nullopt when the text is longer than
// kMaxChallengeText or does not follow the grammar. An empty value gives no challenges.
std::optional<std::vector<AuthChallenge>> parse_www_authenticate(std::string_view header);

// The value of the parameter `name` (any case) of the first challenge of `scheme` (any case)
// that has it, else of the first challenge of any scheme that has it; empty when none has.
std::string challenge_param(const std::vector<AuthChallenge>& challenges, std::string_view scheme, std::string_view name);

}  // namespace vantorelle::runtime::mcp
