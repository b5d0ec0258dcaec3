/*
 * Checks how permission manifests and capabilities become the table that decides which window may
 * call which command. The first tests feed small JSON manifests through the manifest generator:
 * commands become allow and deny permissions, and a capability's permission list resolves to a
 * grant for a window. A hand-built unsorted table then exercises the lookups alone. The last tests
 * read the generated context and pin its grants, identity, content security policies and updater
 * settings, so a deliberate manifest change has to be matched here.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../../tools/manifest-gen/permissions.h"
#include "framework/context.h"

namespace vantorelle::framework {
namespace {

using manifest_gen::ManifestError;
using nlohmann::json;

// The app's own commands that the main window must be granted. The list's size also enters the
// exact grant count in MainWindowGrants: 42 names here plus 4 plugin commands make 46, so granting
// or withdrawing an app command means editing this list too.
const std::vector<std::string> kAppCommands{
    "api_abort", "api_fetch", "auth_sign_in", "auth_sign_out", "auth_state", "local_folder_forget",
    "local_folder_pick", "local_folder_reveal", "local_folder_set_approval", "local_folders_list",
    "local_fs_download", "local_fs_mkdir", "local_fs_read", "local_fs_remove", "local_fs_rename", "local_fs_tree",
    "local_fs_upload", "local_fs_write", "local_mcp_config_open", "local_mcp_config_read", "local_mcp_config_write",
    "local_runtime_close", "local_runtime_open", "local_runtime_send", "local_terminal_ack", "local_terminal_close",
    "local_terminal_detach", "local_terminal_input", "local_terminal_list", "local_terminal_open",
    "local_terminal_resize", "local_watch_start", "local_watch_stop", "local_workspace_open", "notify_run",
    "oauth_return_listen", "open_external", "sentry_envelope", "set_environment", "smoke_ok", "update_apply",
    "update_pending"};

// Builds a registry from one manifest without a namespace and one under core:window. The first
// yields bare permission names such as allow-auth-state, the second prefixed ones such as
// core:window:allow-close.
manifest_gen::PermissionRegistry sample_registry() {
    manifest_gen::PermissionRegistry registry;
    manifest_gen::add_permission_manifest(
        registry, json{{"commands", {"auth_sign_in", "auth_state", "local_fs_read"}}}, "app.json");
    // The default set allows close but not set_theme, so a test can tell what came from the set
    // and what from a permission of its own.
    manifest_gen::add_permission_manifest(
        registry,
        json{{"namespace", "core:window"},
             {"commands", {"plugin:window|close", "plugin:window|set_theme"}},
             {"permissions", json::array({json{{"identifier", "default"}, {"allow", {"plugin:window|close"}}}})}},
        "core-window.json");
    return registry;
}

TEST(PermissionNames, AllowAndDenyPerCommand) {
    // A stem drops everything up to the bar of a plugin command and turns underscores into
    // hyphens, so plugin:window|set_theme gives set-theme.
    EXPECT_EQ(manifest_gen::permission_stem("auth_sign_in"), "auth-sign-in");
    EXPECT_EQ(manifest_gen::permission_stem("plugin:window|set_theme"), "set-theme");
    EXPECT_EQ(manifest_gen::permission_stem("plugin:notification|is_permission_granted"), "is-permission-granted");

    const auto registry = sample_registry();
    for (const char* name : {"allow-auth-sign-in", "deny-auth-sign-in", "allow-auth-state", "deny-local-fs-read",
                             "core:window:allow-close", "core:window:deny-set-theme", "core:window:default"})
        EXPECT_TRUE(registry.permissions.count(name)) << name;
    EXPECT_FALSE(registry.permissions.count("default"));  // the app's manifest has no default set
    EXPECT_FALSE(registry.permissions.count("allow-auth_sign_in"));
    EXPECT_EQ(registry.permissions.at("allow-auth-sign-in").allow, std::vector<std::string>{"auth_sign_in"});
    EXPECT_TRUE(registry.permissions.at("allow-auth-sign-in").deny.empty());
    EXPECT_EQ(registry.permissions.at("deny-auth-sign-in").deny, std::vector<std::string>{"auth_sign_in"});
    // Three app commands and two window commands; the allow and deny permissions made from them do
    // not add to this number.
    EXPECT_EQ(registry.commands.size(), 5u);
}

TEST(PermissionResolution, AllowLessDeny) {
    const auto registry = sample_registry();
    // The allowed commands are auth_sign_in, auth_state, close (through the default set) and
    // set_theme. Denying auth_state takes it out again although it is also allowed, which leaves
    // three.
    const json capability{{"identifier", "main"},
                          {"windows", {"main"}},
                          {"local", true},
                          {"permissions",
                           {"allow-auth-sign-in", "allow-auth-state", "deny-auth-state", "core:window:default",
                            "core:window:allow-set-theme"}}};
    const auto table = manifest_gen::build_capability_table(registry, {{"main.json", capability}});
    ASSERT_EQ(table.grants.size(), 1u);
    EXPECT_EQ(table.grants[0].window, "main");
    EXPECT_TRUE(table.grants[0].local_only);
    // The comparison is sensitive to order, so it also pins that the grant comes out sorted, not
    // in the order the capability lists its permissions.
    EXPECT_EQ(table.grants[0].commands,
              (std::vector<std::string>{"auth_sign_in", "plugin:window|close", "plugin:window|set_theme"}));

    // Being known is independent of being granted: a denied command and one that no permission
    // mentions both stay known.
    EXPECT_TRUE(table.is_known("auth_state"));
    EXPECT_TRUE(table.is_known("local_fs_read"));
    EXPECT_FALSE(table.is_known("local_fs_write"));
    EXPECT_TRUE(table.is_granted("main", "auth_sign_in"));
    EXPECT_FALSE(table.is_granted("main", "auth_state"));  // denied
    EXPECT_FALSE(table.is_granted("main", "local_fs_read"));  // known, not granted
    EXPECT_FALSE(table.is_granted("other", "auth_sign_in"));
}

TEST(PermissionResolution, UnknownPermissionFails) {
    const auto registry = sample_registry();
    // This command exists in the real app but not in the sample registry, so its permission cannot
    // be resolved.
    const json capability{{"identifier", "main"}, {"windows", {"main"}}, {"permissions", {"allow-auth-sign-out"}}};
    // Caught by hand because the message matters too: it has to name the permission that failed.
    try {
        (void)manifest_gen::resolve_capability(registry, capability, "main.json");
        FAIL() << "expected an error";
    } catch (const ManifestError& e) {
        EXPECT_NE(std::string(e.what()).find("unknown permission 'allow-auth-sign-out'"), std::string::npos) << e.what();
    }
    // Underscores are not the permission spelling.
    EXPECT_THROW((void)manifest_gen::resolve_capability(
                     registry, json{{"windows", {"main"}}, {"permissions", {"allow-auth_sign_in"}}}, "main.json"),
                 ManifestError);
}

TEST(PermissionResolution, MalformedManifests) {
    manifest_gen::PermissionRegistry registry;
    manifest_gen::add_permission_manifest(registry, json{{"commands", {"a_b"}}}, "one.json");
    EXPECT_THROW(manifest_gen::add_permission_manifest(registry, json{{"commands", {"a_b"}}}, "two.json"),
                 ManifestError);  // allow-a-b twice
    // The set allows a command that its own manifest does not declare.
    EXPECT_THROW(manifest_gen::add_permission_manifest(
                     registry,
                     json{{"namespace", "x"},
                          {"commands", {"plugin:x|c"}},
                          {"permissions", json::array({json{{"identifier", "s"}, {"allow", {"plugin:x|zzz"}}}})}},
                     "x.json"),
                 ManifestError);
    // The permission itself was registered by one.json above, so the absent window list is what
    // has to cause the error.
    EXPECT_THROW((void)manifest_gen::resolve_capability(registry, json{{"permissions", {"allow-a-b"}}}, "c.json"),
                 ManifestError);  // no window
}

// The order here defeats the binary search. Looking for alpha, it probes plugin:event|listen,
// alpha and zeta, ends at index 0 on zeta, and only the fallback scan finds the name.
TEST(CapabilityTable, LookupsOnUnsortedTables) {
    CapabilityTable table;
    table.known_commands = {"zeta", "alpha", "plugin:event|listen", "mid"};
    table.grants.push_back(CapabilityGrant{"main", true, {"zeta", "alpha"}});
    for (const char* c : {"zeta", "alpha", "plugin:event|listen", "mid"}) EXPECT_TRUE(table.is_known(c)) << c;
    EXPECT_FALSE(table.is_known("beta"));
    EXPECT_FALSE(table.is_known(""));
    EXPECT_TRUE(table.is_granted("main", "alpha"));
    EXPECT_TRUE(table.is_granted("main", "zeta"));
    EXPECT_FALSE(table.is_granted("main", "mid"));
    // With no names the search ends at index 0, which equals the size, so the bounds check must
    // come before the element is read.
    EXPECT_FALSE(CapabilityTable{}.is_known("alpha"));
    EXPECT_FALSE(CapabilityTable{}.is_granted("main", "alpha"));
}

// The table generated from manifest/.
TEST(GeneratedCapabilities, MainWindowGrants) {
    const Context context = generated_context();
    const CapabilityTable& table = context.capabilities;
    // Sorted order lets a lookup of a known command end in the binary search without the scan.
    EXPECT_TRUE(std::is_sorted(table.known_commands.begin(), table.known_commands.end()));
    ASSERT_EQ(table.grants.size(), 1u);
    EXPECT_EQ(table.grants[0].window, "main");
    EXPECT_TRUE(table.grants[0].local_only);
    // The 4 are the plugin commands checked below. With each name tested as granted, the exact
    // size leaves no room for an unexpected extra grant.
    EXPECT_EQ(table.grants[0].commands.size(), kAppCommands.size() + 4);
    for (const auto& command : kAppCommands) {
        EXPECT_TRUE(table.is_known(command)) << command;
        EXPECT_TRUE(table.is_granted("main", command)) << command;
    }
    for (const char* command : {"plugin:event|listen", "plugin:event|unlisten",
                                "plugin:notification|is_permission_granted", "plugin:window|set_theme"}) {
        EXPECT_TRUE(table.is_known(command)) << command;
        EXPECT_TRUE(table.is_granted("main", command)) << command;
    }
    // These must be refused because they are not granted, not because the table has never heard of
    // them.
    for (const char* command : {"plugin:window|close", "plugin:event|emit", "plugin:updater|check",
                                "plugin:dialog|open", "plugin:window-state|save_window_state"}) {
        EXPECT_TRUE(table.is_known(command)) << command;
        EXPECT_FALSE(table.is_granted("main", command)) << command;
    }
    EXPECT_FALSE(table.is_known("no_such_command"));
    EXPECT_FALSE(table.is_granted("settings", "auth_state"));
}

TEST(GeneratedContext, IdentityAndPolicies) {
    const Context c = generated_context();
    EXPECT_EQ(c.identity.product_name, "Vantorelle");
    EXPECT_EQ(c.identity.main_binary_name, "vantorelle");
    EXPECT_EQ(c.identity.version, "1.0.0");
    EXPECT_EQ(c.identity.identifier, "com.merrowfeld.vantorelle");
    EXPECT_EQ(c.package.package_name, "vantorelle-desktop");
    EXPECT_EQ(c.package.authors, "Merrowfeld");

    // The order matters beyond this comparison: the checks below reach connect-src as index 1 and
    // script-src as index 9.
    std::vector<std::string> names;
    for (const auto& d : c.csp) names.push_back(d.name);
    EXPECT_EQ(names, (std::vector<std::string>{"base-uri", "connect-src", "default-src", "font-src", "form-action",
                                               "frame-ancestors", "img-src", "media-src", "object-src", "script-src",
                                               "style-src"}));
    ASSERT_EQ(c.csp[1].sources.size(), 8u);
    EXPECT_EQ(c.csp[1].sources[0], "ipc:");
    EXPECT_EQ(c.csp[1].sources[1], "http://ipc.localhost");
    EXPECT_EQ(c.csp[1].sources[2].rfind("https://", 0), 0u);
    EXPECT_EQ(c.csp[1].sources[3], "wss://" + c.csp[1].sources[2].substr(8));
    EXPECT_EQ(c.csp[9].sources, (std::vector<std::string>{"'self'", "'wasm-unsafe-eval'"}));

    EXPECT_EQ(c.dev.dev_url, "http://localhost:5174/");
    EXPECT_EQ(c.dev.frontend_dist, "../dist");
    ASSERT_EQ(c.dev.dev_csp.size(), c.csp.size());
    EXPECT_EQ(c.dev.dev_csp[1].sources[2], "ws://localhost:5174");
    // Compared with the release policy's script sources, development adds only 'unsafe-inline'.
    EXPECT_EQ(c.dev.dev_csp[9].sources, (std::vector<std::string>{"'self'", "'unsafe-inline'", "'wasm-unsafe-eval'"}));

    ASSERT_TRUE(c.updater);
    ASSERT_EQ(c.updater->endpoints.size(), 1u);
    EXPECT_EQ(c.updater->endpoints[0].rfind("https://", 0), 0u);
    EXPECT_NE(c.updater->endpoints[0].find("/desktop/latest/latest.json"), std::string::npos);
    EXPECT_EQ(c.updater->windows_install_mode, "passive");
    // Only its presence is checked, so replacing the key does not break this test.
    EXPECT_FALSE(c.updater->pubkey.empty());
}

}  // namespace
}  // namespace vantorelle::framework
