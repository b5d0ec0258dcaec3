#pragma once
// Values fixed when the program is built. They exist only in dev and e2e builds
// (CMake option VANTORELLE_BUILD_OVERRIDES); in a release build every field is absent.

#include <optional>
#include <string>

namespace vantorelle {

struct BuildOverrides {
    std::optional<std::string> data_dir;
    std::optional<std::string> api_base_url;
    std::optional<std::string> server_url;
    std::optional<std::string> identity_url;
    std::optional<std::string> oauth_client_id;
    std::optional<std::string> oauth_scope;
    std::optional<std::string> e2e_script;
    std::optional<std::string> initial_folder;
    std::optional<std::string> e2e_browser;
    // A crash-report service the tunnel may forward to besides the crash-report domain: the
    // development service, over plain http on 127.0.0.1.
    std::optional<std::string> crash_report_url;
};

// The overrides this binary was built with.
BuildOverrides build_overrides();

// True when the binary was built with overrides enabled at all.
bool build_overrides_enabled();

}  // namespace vantorelle
