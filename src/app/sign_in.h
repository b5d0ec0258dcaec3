#pragma once
// The sign-in service as the application builds it: the credential store of this build, the
// browser (or the test builds' stand-ins) and the auth-changed event to every web view.

#include <filesystem>
#include <memory>
#include <string>

#include "auth/auth_service.h"
#include "core/build_overrides.h"
#include "core/config.h"
#include "core/oauth_client.h"
#include "net/http_client.h"

namespace vantorelle {

inline constexpr std::string_view kEventAuthChanged = "vantorelle://auth-changed";

// Splits a test browser command at Unicode white space and starts it with the URL as its last argument.
Result<void, std::string> run_browser_command(const std::string& command, const std::string& url);

// The page's own copy of the sign-in status at the start of its document ("signed-in",
// "signed-out", ...), as a script: the page draws its first screen from it instead of waiting for
// its first `auth_state` answer. Only the status travels; the user comes with the profile.
std::string sign_in_status_script(const AuthState& state);

std::shared_ptr<AuthService> build_auth_service(const std::filesystem::path& data_dir, const std::string& credential_service,
                                                Config config, OAuthClientSettings oauth, HttpClient client,
                                                const BuildOverrides& overrides);

}  // namespace vantorelle
