/*
 * Loads and saves the environment choice kept in a small JSON file. Reading never reports a
 * problem to its caller, whereas writing returns the error text, and a write replaces the whole
 * object, so other keys do not survive it.
 */
#include "core/settings.h"

#include "base/atomic_write.h"
#include "base/json.h"

#include <fstream>
#include <sstream>
#include <system_error>

namespace vantorelle {

Environment read_settings_environment(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return Environment::Production;
    std::stringstream text;
    text << in.rdbuf();
    json value = parse_json(text.str());
    if (!value.is_object()) return Environment::Production;
    auto it = value.find("environment");
    if (it == value.end() || !it->is_string()) return Environment::Production;
    return parse_environment(it->get_ref<const std::string&>()).value_or(Environment::Production);
}

std::string settings_bytes(Environment environment) {
    ordered_json j;
    j["environment"] = std::string(environment_name(environment));
    return dump_json(j, 2) + "\n";
}

Result<void, std::string> write_settings(const std::filesystem::path& path, Environment environment) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    // A folder that already exists is no error for create_directories, so this returns only when
    // the folder cannot be had.
    if (ec) return Err{ec.message()};
    return atomic_write(path, settings_bytes(environment), path.filename().string() + ".tmp");
}

}  // namespace vantorelle
