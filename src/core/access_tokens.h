#pragma once
// What the fetch proxy and the runtime relay may ask of the sign-in service: bearer tokens, a
// refresh after a rejection, and a sign-out when the service turned the tokens down. The
// sign-in service implements it; the tokens themselves never leave it otherwise.

#include <optional>
#include <string>

namespace vantorelle {

// The stored access token and whether a refresh token is kept with it.
struct StoredAccess {
    std::string access_token;
    bool refreshable = false;
};

class AccessTokens {
public:
    virtual ~AccessTokens() = default;

    // The access token, refreshed first when it expires within the margin; none without a
    // usable token. May wait on the network.
    virtual std::optional<std::string> valid_access_token() = 0;
    // What is stored now (never half-way through a refresh).
    virtual std::optional<StoredAccess> stored_access() = 0;
    // Refreshes the tokens when the stored access token is still `seen`; the current access token
    // after that (a newer one stored meanwhile counts), or none when the refresh failed.
    virtual std::optional<std::string> refresh_access_token(const std::string& seen) = 0;
    // The service refused the tokens whose access token is `rejected` for good: forget them and
    // publish signed-out. Tokens of a newer sign-in stored meanwhile stay, and so does the
    // signing-in state of a sign-in under way: the later action of the user wins.
    virtual void sign_out_after_rejection(const std::string& rejected) = 0;
};

}  // namespace vantorelle
