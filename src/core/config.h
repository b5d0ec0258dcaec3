#pragma once
// The deployment environments, the configuration record of the running environment and its
// serialisation into the page.

#include "core/build_overrides.h"
#include "base/json.h"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vantorelle {

enum class Environment { Production, Preproduction, Staging };

std::string_view environment_name(Environment environment);
// Exact, case-sensitive match of one of the three names.
std::optional<Environment> parse_environment(std::string_view text);

struct EnvironmentUrls {
    std::string api_base_url;
    std::string server_url;
    std::string identity_url;
    std::string web_origin;
    std::string settings_url;
    std::string dashboard_url;
};

// The environments table built into the program, parsed on first use.
const std::map<std::string, EnvironmentUrls, std::less<>>& load_environments();

struct LocalRunsConfig {
    std::string library_dir;
};

struct Config {
    Environment environment = Environment::Production;
    std::string api_base_url;
    std::string server_url;
    std::string identity_url;
    std::string web_origin;
    std::string settings_url;
    std::string dashboard_url;
    std::string app_version;
    std::string os;
    std::string arch;
    std::optional<LocalRunsConfig> local_runs;

    // Members in declared order; `localRuns` is null when absent.
    ordered_json to_json() const;
};

// The platform the binary is built for, in Node's words.
std::string_view build_os();
std::string_view build_arch();

Config config_for_environment(Environment environment, std::string_view app_version, const BuildOverrides& overrides);

// The configuration script injected first into the main window.
std::string config_script(const Config& config);

}  // namespace vantorelle
