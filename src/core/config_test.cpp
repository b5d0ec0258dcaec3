/*
 * Checks the configuration from names to script: exact parsing of environment names, the relations
 * between URLs in the built-in table, the effect of overrides, and the precise text given to the
 * page. The table tests compare fields with each other, so addresses can change as long as their
 * shape holds.
 */
#include "core/config.h"

#include <gtest/gtest.h>

namespace vantorelle {
namespace {

TEST(Environment, ParsesOnlyTheExactNames) {
    EXPECT_EQ(parse_environment("production"), Environment::Production);
    EXPECT_EQ(parse_environment("preproduction"), Environment::Preproduction);
    EXPECT_EQ(parse_environment("staging"), Environment::Staging);
    // Wrong case, a shortened name and stray spaces must each fail, as nothing is trimmed or
    // folded.
    for (const char* bad : {"Staging", "prod", " staging", "staging ", "", "PRODUCTION"})
        EXPECT_FALSE(parse_environment(bad).has_value()) << bad;
}

TEST(Environments, TableHasTheRequiredShape) {
    for (const auto& [name, urls] : load_environments()) {
        EXPECT_TRUE(urls.api_base_url.starts_with("https://")) << name;
        EXPECT_TRUE(urls.api_base_url.ends_with("/vantorelle-api/")) << name;
        EXPECT_TRUE(urls.server_url.ends_with("/")) << name;
        // The API address is the server address plus a fixed suffix, which is why the server
        // address must end in a slash.
        EXPECT_EQ(urls.api_base_url, urls.server_url + "vantorelle-api/") << name;
        EXPECT_FALSE(urls.identity_url.ends_with("/")) << name;
        EXPECT_EQ(urls.settings_url, urls.web_origin + "/settings") << name;
        EXPECT_EQ(urls.dashboard_url, urls.web_origin + "/dashboard") << name;
    }
    const auto& t = load_environments();
    // Preproduction and staging share one identity service, and production has its own.
    EXPECT_EQ(t.at("preproduction").identity_url, t.at("staging").identity_url);
    EXPECT_NE(t.at("production").identity_url, t.at("staging").identity_url);
}

TEST(Config, OverridesReplaceTheFirstThreeUrls) {
    BuildOverrides o;
    o.api_base_url = "http://127.0.0.1:1/vantorelle-api/";
    // server_url is left unset on purpose, to show below that it still comes from the staging row.
    o.identity_url = "http://127.0.0.1:2";
    Config c = config_for_environment(Environment::Staging, "1.0.0", o);
    EXPECT_EQ(c.api_base_url, *o.api_base_url);
    EXPECT_EQ(c.identity_url, *o.identity_url);
    EXPECT_EQ(c.server_url, load_environments().at("staging").server_url);
    EXPECT_EQ(c.app_version, "1.0.0");
    EXPECT_FALSE(c.local_runs.has_value());
}

TEST(Config, ScriptFreezesCompactJsonInDeclaredOrder) {
    Config c = config_for_environment(Environment::Production, "1.0.0", {});
    // Quotes in a value show that it is escaped on its way into the script; unescaped, they would
    // end the string early.
    c.api_base_url = "https://a/\"quoted\"/";
    std::string script = config_script(c);
    const std::string head = "Object.defineProperty(window, '__VANTORELLE_CONFIG__', { value: Object.freeze(";
    const std::string tail = "), configurable: false, writable: false });";
    ASSERT_TRUE(script.starts_with(head));
    ASSERT_TRUE(script.ends_with(tail));
    // Cuts off the fixed head and tail, leaving just the JSON. The assertions above make sure both
    // are there, so the length cannot underflow.
    std::string body = script.substr(head.size(), script.size() - head.size() - tail.size());
    // None of the values holds a space, so any space found would come from the formatting.
    EXPECT_EQ(body.find(' '), std::string::npos);
    EXPECT_TRUE(body.starts_with("{\"environment\":\"production\",\"apiBaseUrl\":\"https://a/\\\"quoted\\\"/\",\"serverUrl\":"));
    // The expected text names linux and x64, so this line holds only for a build on that platform.
    EXPECT_TRUE(body.ends_with(",\"appVersion\":\"1.0.0\",\"os\":\"linux\",\"arch\":\"x64\",\"localRuns\":null}"));
    c.local_runs = LocalRunsConfig{"/data/local/library"};
    EXPECT_TRUE(dump_json(c.to_json()).ends_with("\"localRuns\":{\"libraryDir\":\"/data/local/library\"}}"));
}

}  // namespace
}  // namespace vantorelle
