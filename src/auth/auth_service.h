#pragma once
// The sign-in service of one environment. This is the seam the sign-in subsystem fills; until
// it is built the service only knows its environment and answers that sign-in is unavailable.

#include "app_settings.h"
#include "build_overrides.h"
#include "config.h"
#include "http_client.h"

#include <filesystem>
#include <memory>
#include <string>

namespace vantorelle {

class AuthService {
public:
    AuthService(Config config, OAuthClientSettings oauth, HttpClient client)
        : m_config(std::move(config)), m_oauth(std::move(oauth)), m_client(std::move(client)) {}
    virtual ~AuthService() = default;

    Environment environment() const { return m_config.environment; }
    const Config& config() const { return m_config; }

private:
    Config m_config;
    OAuthClientSettings m_oauth;
    HttpClient m_client;
};

std::shared_ptr<AuthService> build_auth_service(const std::filesystem::path& data_dir, const std::string& credential_service,
                                                Config config, OAuthClientSettings oauth, HttpClient client,
                                                const BuildOverrides& overrides);

}  // namespace vantorelle
