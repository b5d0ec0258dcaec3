#pragma once
#include <string>

namespace vantorelle {

// The OAuth client of every sign-in service.
struct OAuthClientSettings {
    std::string client_id;
    std::string scope;
};

inline constexpr const char* kDefaultOAuthClientId = "vantorelle-desktop";
inline constexpr const char* kDefaultOAuthScope = "openid profile email offline_access quarrytide.api";

}  // namespace vantorelle
