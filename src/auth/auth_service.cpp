#include "auth/auth_service.h"

namespace vantorelle {

std::shared_ptr<AuthService> build_auth_service(const std::filesystem::path&, const std::string&, Config config,
                                                OAuthClientSettings oauth, HttpClient client, const BuildOverrides&) {
    return std::make_shared<AuthService>(std::move(config), std::move(oauth), std::move(client));
}

}  // namespace vantorelle
