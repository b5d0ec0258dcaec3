#pragma once
// Permission manifests and capabilities, resolved at build time into the CapabilityTable.
//
// A permission manifest names a namespace and the commands it knows. Every command gets two
// permissions, "<namespace>:allow-<name>" and "<namespace>:deny-<name>" (the app's own manifest
// has an empty namespace: "allow-<name>"), where <name> is the command without its
// "plugin:<x>|" prefix and with "_" written as "-". A manifest may add named sets:
//   "permissions": [{"identifier": "default", "allow": [...commands], "deny": [...]}]
// A capability grants its windows what its permissions allow, less what any of them denies.
// Header-only so that the unit tests exercise the same code as the generator.

#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/context.h"

namespace vantorelle::manifest_gen {

struct Permission {
    std::vector<std::string> allow;
    std::vector<std::string> deny;
    std::string source;  // the manifest it came from, for messages
};

struct PermissionRegistry {
    std::set<std::string> commands;                // every known command
    std::map<std::string, Permission> permissions;  // by full name
};

class ManifestError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// "plugin:window|set_theme" -> "set-theme", "auth_sign_in" -> "auth-sign-in".
inline std::string permission_stem(std::string_view command) {
    if (const auto bar = command.find('|'); bar != std::string_view::npos) command.remove_prefix(bar + 1);
    std::string stem(command);
    std::replace(stem.begin(), stem.end(), '_', '-');
    return stem;
}

inline std::string permission_name(std::string_view ns, std::string_view local) {
    return ns.empty() ? std::string(local) : std::string(ns) + ":" + std::string(local);
}

namespace detail {

inline std::vector<std::string> string_list(const nlohmann::json& value, std::string_view what,
                                            std::string_view source) {
    if (value.is_null()) return {};
    if (!value.is_array())
        throw ManifestError(std::string(source) + ": " + std::string(what) + " must be an array of strings");
    std::vector<std::string> out;
    for (const auto& item : value) {
        if (!item.is_string())
            throw ManifestError(std::string(source) + ": " + std::string(what) + " must be an array of strings");
        out.push_back(item.get<std::string>());
    }
    return out;
}

inline void add_permission(PermissionRegistry& registry, const std::string& name, Permission permission) {
    const auto [it, inserted] = registry.permissions.emplace(name, permission);
    if (!inserted)
        throw ManifestError(permission.source + ": permission '" + name + "' is already defined in " +
                            it->second.source);
}

}  // namespace detail

// Adds one permission manifest. Throws ManifestError on a malformed manifest, a duplicate
// permission, or a set that names a command the manifest does not know.
inline void add_permission_manifest(PermissionRegistry& registry, const nlohmann::json& manifest,
                                    const std::string& source) {
    if (!manifest.is_object()) throw ManifestError(source + ": a permission manifest must be an object");
    const std::string ns = manifest.value("namespace", std::string());
    const auto commands = detail::string_list(manifest.value("commands", nlohmann::json()), "commands", source);
    const std::set<std::string> own(commands.begin(), commands.end());
    if (own.size() != commands.size()) throw ManifestError(source + ": a command is listed twice");

    for (const auto& command : commands) {
        if (command.empty()) throw ManifestError(source + ": empty command name");
        registry.commands.insert(command);
        const std::string stem = permission_stem(command);
        detail::add_permission(registry, permission_name(ns, "allow-" + stem), Permission{{command}, {}, source});
        detail::add_permission(registry, permission_name(ns, "deny-" + stem), Permission{{}, {command}, source});
    }

    const auto sets = manifest.value("permissions", nlohmann::json::array());
    if (!sets.is_array()) throw ManifestError(source + ": permissions must be an array");
    for (const auto& set : sets) {
        if (!set.is_object() || !set.contains("identifier") || !set["identifier"].is_string())
            throw ManifestError(source + ": every permission set needs a string identifier");
        const std::string id = set["identifier"].get<std::string>();
        Permission permission{detail::string_list(set.value("allow", nlohmann::json()), "allow", source),
                              detail::string_list(set.value("deny", nlohmann::json()), "deny", source), source};
        for (const auto* list : {&permission.allow, &permission.deny}) {
            for (const auto& command : *list) {
                if (!own.count(command))
                    throw ManifestError(source + ": permission set '" + id + "' names command '" + command +
                                        "', which this manifest does not list");
            }
        }
        detail::add_permission(registry, permission_name(ns, id), std::move(permission));
    }
}

// Resolves one capability into a grant per window. Throws ManifestError on an unknown permission.
inline std::vector<framework::CapabilityGrant> resolve_capability(const PermissionRegistry& registry,
                                                                  const nlohmann::json& capability,
                                                                  const std::string& source) {
    if (!capability.is_object()) throw ManifestError(source + ": a capability must be an object");
    const std::string id = capability.value("identifier", source);
    const auto windows = detail::string_list(capability.value("windows", nlohmann::json()), "windows", source);
    if (windows.empty()) throw ManifestError(source + ": capability '" + id + "' names no window");
    const bool local = capability.value("local", true);
    if (!local)
        throw ManifestError(source + ": capability '" + id +
                            "' grants remote pages; only pages of the embedded origin can be granted commands");

    std::set<std::string> allowed, denied;
    for (const auto& name :
         detail::string_list(capability.value("permissions", nlohmann::json()), "permissions", source)) {
        const auto it = registry.permissions.find(name);
        if (it == registry.permissions.end())
            throw ManifestError(source + ": capability '" + id + "' uses unknown permission '" + name + "'");
        allowed.insert(it->second.allow.begin(), it->second.allow.end());
        denied.insert(it->second.deny.begin(), it->second.deny.end());
    }
    std::vector<std::string> commands;
    for (const auto& command : allowed)
        if (!denied.count(command)) commands.push_back(command);  // deny wins; std::set keeps them sorted

    std::vector<framework::CapabilityGrant> grants;
    for (const auto& window : windows) grants.push_back(framework::CapabilityGrant{window, local, commands});
    return grants;
}

// The whole table: known commands (sorted, unique) and the grants of every capability.
inline framework::CapabilityTable build_capability_table(
    const PermissionRegistry& registry, const std::vector<std::pair<std::string, nlohmann::json>>& capabilities) {
    framework::CapabilityTable table;
    table.known_commands.assign(registry.commands.begin(), registry.commands.end());
    for (const auto& [source, capability] : capabilities) {
        for (auto& grant : resolve_capability(registry, capability, source)) table.grants.push_back(std::move(grant));
    }
    return table;
}

}  // namespace vantorelle::manifest_gen
