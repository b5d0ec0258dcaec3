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

// Splits a test browser command at white space and starts it with the URL as its last argument.
Result<void, std::string> run_browser_command(const std::string& command, const std::string& url);

std::shared_ptr<AuthService> build_auth_service(const std::filesystem::path& data_dir, const std::string& credential_service,
                                                Config config, OAuthClientSettings oauth, HttpClient client,
                                                const BuildOverrides& overrides);

}  // namespace vantorelle
