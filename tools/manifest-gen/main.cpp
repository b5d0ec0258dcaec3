// manifest-gen: turns manifest/ and the web build output into generated_context.cpp (the
// hosting manifest as C++ data) and embedded_assets.bin (every file of the web build, brotli
// compressed), which the generated source pulls in with .incbin so that it compiles in no time
// whatever the size of the web build. The bundle record's icons are read from the bundle folder
// (the build makes them there): each is checked, and the PNG ones become the default window icon.
// With --commands it writes the host's command table and the page's command list from
// manifest/commands.json instead (each only when its text changed).
//
//   manifest-gen --manifest <manifest dir> --dist <web build dir> --bundle <bundle dir> --out <output dir>
//   manifest-gen --commands <commands.json> --table <C++ file> --page <TypeScript file>

#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "commands.h"
#include "framework/icon_check.h"
#include "framework/perfect_hash.h"
#include "permissions.h"

namespace fs = std::filesystem;
using nlohmann::json;
using vantorelle::manifest_gen::ManifestError;

namespace {

// ---------------------------------------------------------------------------------------------
// Small helpers.

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ManifestError(fmt::format("cannot read {}", path.string()));
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw ManifestError(fmt::format("cannot write {}", path.string()));
}

// Writes only when the text differs, so that what depends on the file is not rebuilt for nothing.
void write_if_changed(const fs::path& path, std::string_view bytes) {
    std::error_code ec;
    if (fs::exists(path, ec)) {
        std::ifstream in(path, std::ios::binary);
        const std::string old((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (old == bytes) return;
    }
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    write_file(path, bytes);
}

json read_json(const fs::path& path) {
    try {
        return json::parse(read_file(path), nullptr, true, /*ignore_comments=*/true);
    } catch (const json::parse_error& e) {
        throw ManifestError(fmt::format("{}: {}", path.string(), e.what()));
    }
}

// A C++ string literal for arbitrary bytes (octal escapes: they cannot run into what follows).
std::string literal(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7f && c != '?') {
            out += static_cast<char>(c);
        } else {
            out += fmt::format("\\{:03o}", c);
        }
    }
    return out + "\"";
}

std::string base64(const unsigned char* data, std::size_t size) {
    std::string out(4 * ((size + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// "'sha256-<base64>'" as a content security policy source.
std::string csp_hash(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr))
        throw ManifestError("SHA-256 failed");
    return "'sha256-" + base64(digest, length) + "'";
}

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// ---------------------------------------------------------------------------------------------
// Deployment values: "${name}" in any string of app.json is replaced by deployment.json's value.

void substitute(json& value, const json& deployment, const std::string& where) {
    if (value.is_string()) {
        std::string text = value.get<std::string>();
        std::string out;
        std::size_t pos = 0;
        while (true) {
            const auto open = text.find("${", pos);
            if (open == std::string::npos) break;
            const auto close = text.find('}', open);
            if (close == std::string::npos) throw ManifestError(fmt::format("{}: unterminated ${{ in \"{}\"", where, text));
            const std::string name = text.substr(open + 2, close - open - 2);
            if (!deployment.contains(name) || !deployment[name].is_string())
                throw ManifestError(fmt::format("{}: \"{}\" uses ${{{}}}, which deployment.json does not define",
                                                where, text, name));
            out += text.substr(pos, open - pos);
            out += deployment[name].get<std::string>();
            pos = close + 1;
        }
        out += text.substr(pos);
        value = out;
    } else if (value.is_object()) {
        for (auto& [key, item] : value.items())
            if (key.empty() || key[0] != '$') substitute(item, deployment, where);  // "$comment" is left alone
    } else if (value.is_array()) {
        for (auto& item : value) substitute(item, deployment, where);
    }
}

// ---------------------------------------------------------------------------------------------
// The web build.

struct Asset {
    std::string path;  // from the site root, "/index.html"
    std::string bytes;
    std::string compressed;
    std::size_t offset = 0;
};

// Inline <script> contents of an HTML page (scripts with src= and data blocks left out).
std::vector<std::string> inline_scripts(std::string_view html) {
    const std::string lowered = lower(html);
    std::vector<std::string> scripts;
    std::size_t pos = 0;
    while ((pos = lowered.find("<script", pos)) != std::string::npos) {
        const std::size_t after = pos + 7;
        if (after < lowered.size() && !std::isspace(static_cast<unsigned char>(lowered[after])) &&
            lowered[after] != '>' && lowered[after] != '/') {
            pos = after;
            continue;
        }
        const auto tag_end = lowered.find('>', after);
        if (tag_end == std::string::npos) break;
        const std::string attributes = lowered.substr(after, tag_end - after);
        const auto close = lowered.find("</script", tag_end + 1);
        if (close == std::string::npos) break;
        pos = close + 8;

        auto attribute = [&](std::string_view name) -> std::optional<std::string> {
            for (std::size_t at = attributes.find(name); at != std::string::npos; at = attributes.find(name, at + 1)) {
                const bool starts = at == 0 || std::isspace(static_cast<unsigned char>(attributes[at - 1]));
                std::size_t eq = at + name.size();
                while (eq < attributes.size() && std::isspace(static_cast<unsigned char>(attributes[eq]))) ++eq;
                if (!starts) continue;
                if (eq >= attributes.size() || attributes[eq] != '=') return std::string();
                std::size_t v = eq + 1;
                while (v < attributes.size() && std::isspace(static_cast<unsigned char>(attributes[v]))) ++v;
                if (v < attributes.size() && (attributes[v] == '"' || attributes[v] == '\'')) {
                    const auto end = attributes.find(attributes[v], v + 1);
                    return attributes.substr(v + 1, end == std::string::npos ? std::string::npos : end - v - 1);
                }
                const auto end = attributes.find_first_of(" \t\r\n/", v);
                return attributes.substr(v, end == std::string::npos ? std::string::npos : end - v);
            }
            return std::nullopt;
        };
        if (attribute("src")) continue;
        const auto type = attribute("type");
        if (type && !type->empty() && *type != "module" && *type != "text/javascript" &&
            *type != "application/javascript" && *type != "importmap")
            continue;
        std::string body(html.substr(tag_end + 1, close - tag_end - 1));
        if (!body.empty()) scripts.push_back(std::move(body));
    }
    return scripts;
}

std::vector<Asset> read_dist(const fs::path& dist) {
    std::vector<Asset> assets;
    if (!fs::is_directory(dist)) {
        fmt::print(stderr, "manifest-gen: warning: no web build at {}; embedding no files\n", dist.string());
        return assets;
    }
    for (auto it = fs::recursive_directory_iterator(dist, fs::directory_options::follow_directory_symlink);
         it != fs::recursive_directory_iterator(); ++it) {
        if (!it->is_regular_file()) continue;
        Asset asset;
        asset.path = "/" + fs::relative(it->path(), dist).generic_string();
        asset.bytes = read_file(it->path());
        assets.push_back(std::move(asset));
    }
    std::sort(assets.begin(), assets.end(), [](const Asset& a, const Asset& b) { return a.path < b.path; });
    return assets;
}

bool is_text(std::string_view path) {
    for (auto ext : {".html", ".js", ".mjs", ".css", ".json", ".svg", ".map", ".txt", "_headers"})
        if (ends_with(path, ext)) return true;
    return false;
}

// Best compression for what most pages load; big files get a faster setting so the build stays quick.
int quality_for(std::size_t size) {
    if (size <= (1u << 20)) return BROTLI_MAX_QUALITY;
    if (size <= (4u << 20)) return 9;
    return 6;
}

void compress_all(std::vector<Asset>& assets) {
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    auto work = [&] {
        for (std::size_t i; (i = next++) < assets.size();) {
            Asset& a = assets[i];
            std::string out(BrotliEncoderMaxCompressedSize(a.bytes.size()), '\0');
            std::size_t size = out.size();
            if (!BrotliEncoderCompress(quality_for(a.bytes.size()), BROTLI_DEFAULT_WINDOW,
                                       is_text(a.path) ? BROTLI_MODE_TEXT : BROTLI_MODE_GENERIC, a.bytes.size(),
                                       reinterpret_cast<const std::uint8_t*>(a.bytes.data()), &size,
                                       reinterpret_cast<std::uint8_t*>(out.data()))) {
                failed = true;
                continue;
            }
            out.resize(size);
            a.compressed = std::move(out);
        }
    };
    const unsigned workers = std::clamp<unsigned>(std::thread::hardware_concurrency(), 1, 16);
    std::vector<std::thread> threads;
    for (unsigned i = 1; i < workers && i < assets.size(); ++i) threads.emplace_back(work);
    work();
    for (auto& t : threads) t.join();
    if (failed) throw ManifestError("brotli compression failed");
}

// ---------------------------------------------------------------------------------------------
// Manifest sections.

const json& require(const json& object, const char* key, const std::string& where) {
    if (!object.is_object() || !object.contains(key))
        throw ManifestError(fmt::format("{}: missing \"{}\"", where, key));
    return object.at(key);
}

std::string require_string(const json& object, const char* key, const std::string& where) {
    const json& value = require(object, key, where);
    if (!value.is_string()) throw ManifestError(fmt::format("{}: \"{}\" must be a string", where, key));
    return value.get<std::string>();
}

std::string csp_code(const json& directives, const std::string& where) {
    if (!directives.is_array() || directives.empty())
        throw ManifestError(fmt::format("{}: a policy is a non-empty array of directives", where));
    std::string out = "{\n";
    for (const auto& d : directives) {
        const std::string name = require_string(d, "name", where);
        const auto sources = vantorelle::manifest_gen::detail::string_list(require(d, "sources", where), "sources", where);
        out += fmt::format("        {{{}, {{", literal(name));
        for (std::size_t i = 0; i < sources.size(); ++i) out += (i ? ", " : "") + literal(sources[i]);
        out += "}},\n";
    }
    return out + "    }";
}

std::string string_vector(const std::vector<std::string>& items, const char* indent) {
    std::string out = "{";
    for (std::size_t i = 0; i < items.size(); ++i) out += fmt::format("{}\n{}{}", i ? "," : "", indent, literal(items[i]));
    return out + "}";
}

// The assembler side of the blob: an absolute path in a C++ literal inside an assembler string.
std::string incbin_path(const fs::path& blob) {
    std::string escaped;
    for (char c : blob.string()) {
        if (c == '"' || c == '\\') escaped += '\\';
        if (c == '\n') throw ManifestError("the output folder's path contains a line break");
        escaped += c;
    }
    return literal(".incbin \"" + escaped + "\"\n");
}

// ---------------------------------------------------------------------------------------------
// The bundle record: its icons, checked as the host checks them when it loads the record.

struct Bundle {
    std::vector<std::string> icons;
    std::vector<std::string> external_bins;
    std::vector<std::string> window_icon_pngs;  // the PNG icons' bytes, in the record's order
};

// The size a PNG icon's name promises: "32x32.png" 32, "128x128@2x.png" 256; 0 when it names none.
std::uint32_t promised_size(std::string_view path) {
    const auto slash = path.rfind('/');
    std::string_view name = path.substr(slash == std::string_view::npos ? 0 : slash + 1);
    name.remove_suffix(4);  // ".png"
    std::uint32_t scale = 1;
    if (ends_with(name, "@2x")) {
        scale = 2;
        name.remove_suffix(3);
    }
    const auto x = name.find('x');
    if (x == std::string_view::npos || name.substr(0, x) != name.substr(x + 1) || x == 0 || x > 4) return 0;
    std::uint32_t size = 0;
    for (char c : name.substr(0, x)) {
        if (c < '0' || c > '9') return 0;
        size = size * 10 + static_cast<std::uint32_t>(c - '0');
    }
    return size * scale;
}

Bundle read_bundle(const json& app, const fs::path& folder, const std::string& where) {
    Bundle bundle;
    if (!app.contains("bundle")) return bundle;
    const json& section = app["bundle"];
    const std::string bwhere = where + " (bundle)";
    bundle.icons = vantorelle::manifest_gen::detail::string_list(require(section, "icon", bwhere), "icon", bwhere);
    if (section.contains("external_bin"))
        bundle.external_bins = vantorelle::manifest_gen::detail::string_list(section["external_bin"], "external_bin", bwhere);
    for (const auto& icon : bundle.icons) {
        const fs::path file = folder / icon;
        const std::string bytes = read_file(file);
        const std::span<const unsigned char> data(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
        const std::string name = lower(icon);
        if (ends_with(name, ".png")) {
            if (auto problem = vantorelle::framework::icon_problem(data)) throw ManifestError(fmt::format("{}: {}", icon, *problem));
            const auto header = *vantorelle::framework::read_png_header(data);
            const std::uint32_t size = promised_size(icon);
            if (size != 0 && (header.width != size || header.height != size))
                throw ManifestError(fmt::format("{}: the image is {}x{}, its name says {}x{}", icon, header.width, header.height, size, size));
            bundle.window_icon_pngs.push_back(bytes);
        } else if (ends_with(name, ".icns")) {
            if (bytes.rfind("icns", 0) != 0) throw ManifestError(fmt::format("{}: not an icns file", icon));
        } else if (ends_with(name, ".ico")) {
            if (bytes.rfind(std::string("\0\0\1\0", 4), 0) != 0) throw ManifestError(fmt::format("{}: not an ico file", icon));
        } else {
            throw ManifestError(fmt::format("{}: an icon is a .png, .icns or .ico file", icon));
        }
    }
    if (!bundle.icons.empty() && bundle.window_icon_pngs.empty()) throw ManifestError(bwhere + ": no PNG icon for the windows");
    return bundle;
}

// A byte array's initialiser, sixteen bytes a line.
std::string byte_list(std::string_view bytes) {
    std::string out = "{";
    for (std::size_t i = 0; i < bytes.size(); ++i)
        out += fmt::format("{}0x{:02x},", i % 16 ? " " : "\n    ", static_cast<unsigned char>(bytes[i]));
    return out + "\n}";
}

struct Options {
    fs::path manifest, dist, out, bundle;
    fs::path commands, table, page;
    std::vector<std::pair<std::string, std::string>> deployment;  // --set name=value: replaces a deployment.json value
};

Options parse_args(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (i + 1 >= argc) throw ManifestError(fmt::format("{} needs a value", arg));
        if (arg == "--manifest") o.manifest = argv[++i];
        else if (arg == "--dist") o.dist = argv[++i];
        else if (arg == "--out") o.out = argv[++i];
        else if (arg == "--bundle") o.bundle = argv[++i];
        else if (arg == "--commands") o.commands = argv[++i];
        else if (arg == "--table") o.table = argv[++i];
        else if (arg == "--page") o.page = argv[++i];
        else if (arg == "--set") {
            const std::string pair = argv[++i];
            const auto eq = pair.find('=');
            if (eq == std::string::npos || eq == 0) throw ManifestError(fmt::format("--set {}: expected name=value", pair));
            o.deployment.emplace_back(pair.substr(0, eq), pair.substr(eq + 1));
        }
        else throw ManifestError(fmt::format("unknown option {}", arg));
    }
    if (!o.commands.empty()) {
        if (o.table.empty() || o.page.empty())
            throw ManifestError("usage: manifest-gen --commands <commands.json> --table <file> --page <file>");
        return o;
    }
    if (o.manifest.empty() || o.dist.empty() || o.out.empty() || o.bundle.empty())
        throw ManifestError("usage: manifest-gen --manifest <dir> --dist <dir> --bundle <dir> --out <dir>");
    return o;
}

int write_command_lists(const Options& options) {
    const auto manifest = vantorelle::manifest_gen::read_command_manifest(read_json(options.commands), options.commands.string());
    write_if_changed(options.table, vantorelle::manifest_gen::command_table_cpp(manifest));
    write_if_changed(options.page, vantorelle::manifest_gen::commands_ts(manifest));
    return 0;
}

std::vector<fs::path> json_files(const fs::path& dir) {
    std::vector<fs::path> files;
    if (!fs::is_directory(dir)) return files;
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.is_regular_file() && entry.path().extension() == ".json") files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

int run(const Options& options) {
    // Manifest and deployment values.
    const fs::path app_path = options.manifest / "app.json";
    const fs::path deployment_path = options.manifest / "deployment.json";
    json app = read_json(app_path);
    json deployment = fs::exists(deployment_path) ? read_json(deployment_path) : json::object();
    for (const auto& [name, value] : options.deployment) deployment[name] = value;
    substitute(app, deployment, app_path.string());
    const std::string where = app_path.string();

    const json& identity = require(app, "identity", where);
    const json& package = require(app, "package", where);
    const json& dev = require(app, "dev", where);
    const Bundle bundle = read_bundle(app, options.bundle, where);

    std::string updater_code = "std::nullopt";
    if (app.contains("plugins") && app["plugins"].contains("updater")) {
        const json& u = app["plugins"]["updater"];
        const std::string uwhere = where + " (plugins.updater)";
        const auto endpoints =
            vantorelle::manifest_gen::detail::string_list(require(u, "endpoints", uwhere), "endpoints", uwhere);
        if (endpoints.empty()) throw ManifestError(uwhere + ": no endpoints");
        for (const auto& e : endpoints)
            if (e.rfind("https://", 0) != 0) throw ManifestError(fmt::format("{}: endpoint {} is not https", uwhere, e));
        const std::string mode = u.contains("windows") ? u["windows"].value("install_mode", "passive") : "passive";
        updater_code = fmt::format("UpdaterSettings{{{}, {}, {}}}", string_vector(endpoints, "        "),
                                   literal(require_string(u, "pubkey", uwhere)), literal(mode));
    }

    // Permissions and capabilities. The app's own commands are those of commands.json.
    vantorelle::manifest_gen::PermissionRegistry registry;
    const fs::path commands_path = options.manifest / "commands.json";
    vantorelle::manifest_gen::add_permission_manifest(
        registry,
        vantorelle::manifest_gen::app_permission_manifest(
            vantorelle::manifest_gen::read_command_manifest(read_json(commands_path), commands_path.string())),
        commands_path.string());
    for (const auto& file : json_files(options.manifest / "permissions"))
        vantorelle::manifest_gen::add_permission_manifest(registry, read_json(file), file.string());
    std::vector<std::pair<std::string, json>> capabilities;
    for (const auto& file : json_files(options.manifest / "capabilities"))
        capabilities.emplace_back(file.string(), read_json(file));
    const auto table = vantorelle::manifest_gen::build_capability_table(registry, capabilities);

    // The web build.
    std::vector<Asset> assets = read_dist(options.dist);
    compress_all(assets);
    std::vector<std::string> script_hashes;
    std::vector<std::pair<std::string, std::vector<std::string>>> pages;
    for (const auto& a : assets) {
        if (ends_with(a.path, ".js") || ends_with(a.path, ".mjs")) script_hashes.push_back(csp_hash(a.bytes));
        if (ends_with(lower(a.path), ".html")) {
            std::vector<std::string> hashes;
            for (const auto& script : inline_scripts(a.bytes)) hashes.push_back(csp_hash(script));
            pages.emplace_back(a.path, std::move(hashes));
        }
    }

    std::vector<std::string_view> keys;
    for (const auto& a : assets) keys.push_back(a.path);
    const auto layout = vantorelle::framework::perfect_hash::build(keys);
    if (!layout) throw ManifestError("could not build a perfect hash over the web build's paths");

    std::string blob;
    for (auto& a : assets) {
        a.offset = blob.size();
        blob += a.compressed;
    }
    fs::create_directories(options.out);
    const fs::path blob_path = fs::absolute(options.out / "embedded_assets.bin").lexically_normal();
    write_file(blob_path, blob);

    // The generated source.
    std::string cpp;
    cpp += "// Generated by manifest-gen from manifest/ and the web build: do not edit.\n";
    cpp += "#include <cstddef>\n#include <cstdint>\n#include <optional>\n#include <span>\n#include <string_view>\n\n";
    cpp += "#include \"framework/context.h\"\n#include \"framework/icon.h\"\n\n";
    cpp += fmt::format("// The compressed files, {} bytes, straight from embedded_assets.bin.\n", blob.size());
    cpp += "__asm__(\n"
           "    \".pushsection .rodata\\n\"\n"
           "    \".balign 16\\n\"\n"
           "    \".globl vantorelle_embedded_assets\\n\"\n"
           "    \".hidden vantorelle_embedded_assets\\n\"\n"
           "    \".type vantorelle_embedded_assets, @object\\n\"\n"
           "    \"vantorelle_embedded_assets:\\n\"\n";
    cpp += "    " + incbin_path(blob_path) + "\n";
    cpp += "    \".byte 0\\n\"\n"
           "    \".size vantorelle_embedded_assets, . - vantorelle_embedded_assets\\n\"\n"
           "    \".popsection\\n\");\n\n";
    cpp += "extern \"C\" __attribute__((visibility(\"hidden\"))) const unsigned char vantorelle_embedded_assets[];\n\n";
    cpp += "namespace vantorelle::framework {\nnamespace {\n\n";
    cpp += fmt::format("[[maybe_unused]] constexpr std::size_t kEmbeddedAssetsSize = {};\n\n", blob.size());

    const std::size_t n = assets.size();
    if (n) {
        std::vector<std::size_t> by_slot(n);
        for (std::size_t i = 0; i < n; ++i) by_slot[layout->slot_of_key[i]] = i;
        cpp += "// Slot order of the perfect hash.\nconst EmbeddedFile kFiles[] = {\n";
        for (std::size_t slot = 0; slot < n; ++slot) {
            const Asset& a = assets[by_slot[slot]];
            cpp += fmt::format("    {{{}, vantorelle_embedded_assets + {}, {}, {}}},\n", literal(a.path), a.offset,
                               a.compressed.size(), a.bytes.size());
        }
        cpp += "};\n\nconst std::uint32_t kDisplacements[] = {";
        for (std::size_t b = 0; b < layout->displacements.size(); ++b)
            cpp += fmt::format("{}{}", b % 16 ? " " : "\n    ", layout->displacements[b]) + ",";
        cpp += "\n};\n\n";
    }
    if (!script_hashes.empty()) {
        cpp += "const std::string_view kScriptHashes[] = {\n";
        for (const auto& h : script_hashes) cpp += "    " + literal(h) + ",\n";
        cpp += "};\n\n";
    }
    for (std::size_t p = 0; p < pages.size(); ++p) {
        if (pages[p].second.empty()) continue;
        cpp += fmt::format("const std::string_view kPage{}Hashes[] = {{\n", p);
        for (const auto& h : pages[p].second) cpp += "    " + literal(h) + ",\n";
        cpp += "};\n";
    }
    if (!pages.empty()) {
        cpp += "const PageHashes kPageHashes[] = {\n";
        for (std::size_t p = 0; p < pages.size(); ++p)
            cpp += fmt::format("    {{{}, {}}},\n", literal(pages[p].first),
                               pages[p].second.empty() ? "{}" : fmt::format("kPage{}Hashes", p));
        cpp += "};\n\n";
    }
    for (std::size_t i = 0; i < bundle.window_icon_pngs.size(); ++i)
        cpp += fmt::format("const unsigned char kWindowIcon{}[] = {};\n", i, byte_list(bundle.window_icon_pngs[i]));
    if (!bundle.window_icon_pngs.empty()) {
        cpp += "const std::span<const unsigned char> kWindowIcons[] = {";
        for (std::size_t i = 0; i < bundle.window_icon_pngs.size(); ++i) cpp += fmt::format("{}kWindowIcon{}", i ? ", " : "", i);
        cpp += "};\n\n";
    }
    cpp += "}  // namespace\n\n";

    cpp += "Context generated_context() {\n    Context c;\n";
    cpp += fmt::format("    c.identity = Identity{{{}, {}, {}, {}}};\n", literal(require_string(identity, "product_name", where)),
                       literal(require_string(identity, "main_binary_name", where)),
                       literal(require_string(identity, "version", where)),
                       literal(require_string(identity, "identifier", where)));
    cpp += fmt::format("    c.package = PackageInfo{{{}, {}, {}, {}, {}}};\n", literal(require_string(package, "name", where)),
                       literal(require_string(package, "version", where)), literal(require_string(package, "authors", where)),
                       literal(require_string(package, "description", where)),
                       literal(require_string(package, "package_name", where)));
    cpp += fmt::format("    c.csp = {};\n", csp_code(require(app, "csp", where), where + " (csp)"));
    cpp += fmt::format("    c.dev.dev_url = {};\n", literal(require_string(dev, "dev_url", where)));
    cpp += fmt::format("    c.dev.frontend_dist = {};\n", literal(require_string(dev, "frontend_dist", where)));
    cpp += fmt::format("    c.dev.dev_csp = {};\n", csp_code(require(dev, "csp", where), where + " (dev.csp)"));
    cpp += fmt::format("    c.updater = {};\n", updater_code);
    cpp += fmt::format("    c.bundle = BundleSettings{{{}, {}}};\n", string_vector(bundle.icons, "        "),
                       string_vector(bundle.external_bins, "        "));
    // Loaded here, as the record is built: a fault in it ends the process.
    if (!bundle.window_icon_pngs.empty()) cpp += "    c.default_window_icon = load_default_window_icon(kWindowIcons);\n";
    if (n) {
        cpp += "    c.assets.files = kFiles;\n    c.assets.displacements = kDisplacements;\n";
        cpp += fmt::format("    c.assets.seed = {}ull;\n", layout->seed);
    }
    if (!script_hashes.empty()) cpp += "    c.assets.script_hashes = kScriptHashes;\n";
    if (!pages.empty()) cpp += "    c.assets.page_hashes = kPageHashes;\n";
    cpp += fmt::format("    c.capabilities.known_commands = {};\n", string_vector(table.known_commands, "        "));
    for (const auto& grant : table.grants)
        cpp += fmt::format("    c.capabilities.grants.push_back(CapabilityGrant{{{}, {}, {}}});\n", literal(grant.window),
                           grant.local_only ? "true" : "false", string_vector(grant.commands, "        "));
    cpp += "    return c;\n}\n\n}  // namespace vantorelle::framework\n";

    write_file(options.out / "generated_context.cpp", cpp);
    fmt::print("manifest-gen: {} files ({} bytes, {} compressed), {} known commands, {} granted to {} window(s)\n", n,
               [&] { std::size_t s = 0; for (const auto& a : assets) s += a.bytes.size(); return s; }(), blob.size(),
               table.known_commands.size(), table.grants.empty() ? 0 : table.grants.front().commands.size(),
               table.grants.size());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const Options options = parse_args(argc, argv);
        return options.commands.empty() ? run(options) : write_command_lists(options);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "manifest-gen: error: %s\n", e.what());
        return 1;
    }
}
