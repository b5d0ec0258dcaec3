/*
 * Builds the configuration of one environment and turns it into the script the page reads. The
 * environment table is parsed once from text built into the program; config_for_environment picks
 * a row by name, lays the build overrides over it and adds the platform. Config::to_json then
 * fixes the member names and their order, and config_script wraps the result. A broken table is
 * fatal, as there is nothing to fall back on.
 */
#include "core/config.h"

#include "environments_table.h"
#include "base/result.h"

namespace vantorelle {

std::string_view environment_name(Environment environment) {
    switch (environment) {
        case Environment::Production: return "production";
        case Environment::Preproduction: return "preproduction";
        case Environment::Staging: return "staging";
    }
    // Reached only by a value outside the three enumerators, such as a bad cast.
    fatal("unknown environment value");
}

// Compares against environment_name, so the spelling of each name lives in one place. Table lookup
// uses the same names.
std::optional<Environment> parse_environment(std::string_view text) {
    for (auto e : {Environment::Production, Environment::Preproduction, Environment::Staging})
        if (text == environment_name(e)) return e;
    return std::nullopt;
}

const std::map<std::string, EnvironmentUrls, std::less<>>& load_environments() {
    // The table is filled on the first call and kept for the life of the program, so callers may
    // hold references into it.
    static const auto table = [] {
        std::map<std::string, EnvironmentUrls, std::less<>> out;
        json doc = parse_json(kEnvironmentsTable);
        if (!doc.is_object()) fatal("the built-in environments table does not parse");
        for (auto e : {Environment::Production, Environment::Preproduction, Environment::Staging}) {
            std::string name(environment_name(e));
            // An environment missing from the document reads as null here, and the first text()
            // call then stops the program. The reference keeps the returned temporary alive for
            // the whole loop body.
            const json& urls = doc.value(name, json());
            auto text = [&](const char* key) {
                if (!urls.is_object() || !urls.contains(key) || !urls[key].is_string())
                    fatal("the built-in environments table is incomplete");
                return urls[key].get<std::string>();
            };
            out[name] = EnvironmentUrls{text("apiBaseUrl"), text("serverUrl"), text("identityUrl"),
                                        text("webOrigin"), text("settingsUrl"), text("dashboardUrl")};
        }
        return out;
    }();
    return table;
}

ordered_json Config::to_json() const {
    ordered_json j;
    j["environment"] = std::string(environment_name(environment));
    j["apiBaseUrl"] = api_base_url;
    j["serverUrl"] = server_url;
    j["identityUrl"] = identity_url;
    j["webOrigin"] = web_origin;
    j["settingsUrl"] = settings_url;
    j["dashboardUrl"] = dashboard_url;
    j["appVersion"] = app_version;
    j["os"] = os;
    j["arch"] = arch;
    if (local_runs) {
        ordered_json runs;
        runs["libraryDir"] = local_runs->library_dir;
        j["localRuns"] = runs;
    } else {
        // Written as null, not left out, so the page finds the same members in each configuration.
        j["localRuns"] = nullptr;
    }
    return j;
}

std::string_view build_os() {
#if defined(_WIN32)
    return "win32";
#elif defined(__APPLE__)
    return "darwin";
#else
    return "linux";
#endif
}

std::string_view build_arch() {
#if defined(__x86_64__) || defined(_M_X64)
    return "x64";
#elif defined(__aarch64__) || defined(_M_ARM64)
    return "arm64";
#else
    return "unknown";
#endif
}

Config config_for_environment(Environment environment, std::string_view app_version, const BuildOverrides& overrides) {
    const auto& table = load_environments();
    // The map's transparent comparator lets a string_view be looked up without making a
    // std::string.
    auto it = table.find(environment_name(environment));
    if (it == table.end()) fatal("environment missing from the built-in table");
    const EnvironmentUrls& urls = it->second;
    Config c;
    c.environment = environment;
    // Each of these three falls back to the table by itself, so overriding one leaves the others
    // as they were. The remaining URLs come from the table alone, and local_runs stays empty for
    // the caller to fill.
    c.api_base_url = overrides.api_base_url.value_or(urls.api_base_url);
    c.server_url = overrides.server_url.value_or(urls.server_url);
    c.identity_url = overrides.identity_url.value_or(urls.identity_url);
    c.web_origin = urls.web_origin;
    c.settings_url = urls.settings_url;
    c.dashboard_url = urls.dashboard_url;
    c.app_version = std::string(app_version);
    c.os = std::string(build_os());
    c.arch = std::string(build_arch());
    return c;
}

std::string config_script(const Config& config) {
    return "Object.defineProperty(window, '__VANTORELLE_CONFIG__', { value: Object.freeze(" + dump_json(config.to_json()) +
           "), configurable: false, writable: false });";
}

}  // namespace vantorelle
