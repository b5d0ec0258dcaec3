#pragma once
// The hosting manifest as the framework sees it: identity, content security policy, the
// capability table, the embedded file table, the bundle record and the default window icon. The build generates `generated_context()`
// from manifest/ and the web build output; nothing of it is read from disk at run time.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vantorelle::framework {

struct Identity {
    std::string product_name;     // "Vantorelle"
    std::string main_binary_name; // "vantorelle"
    std::string version;          // "1.0.0"
    std::string identifier;       // "com.merrowfeld.vantorelle"
};

struct PackageInfo {
    std::string name;
    std::string version;
    std::string authors;
    std::string description;
    std::string package_name;
};

// One directive of a content security policy with its sources in order.
struct CspDirective {
    std::string name;
    std::vector<std::string> sources;
};

struct DevSettings {
    std::string dev_url;              // development server address
    std::string frontend_dist;        // "../dist"
    std::vector<CspDirective> dev_csp;
};

struct UpdaterSettings {
    std::vector<std::string> endpoints;
    std::string pubkey;
    std::string windows_install_mode;
};

// One embedded file: its path from the site root, brotli-compressed bytes, uncompressed size.
struct EmbeddedFile {
    std::string_view path;
    const unsigned char* data;
    std::size_t compressed_size;
    std::size_t size;
};

// Inline-script hashes of one HTML page.
struct PageHashes {
    std::string_view path;
    std::span<const std::string_view> hashes;
};

// The embedded file table: a perfect hash over the file paths (see perfect_hash.h).
struct AssetTable {
    std::span<const EmbeddedFile> files;       // slot-ordered; files.size() slots
    std::span<const std::uint32_t> displacements; // one per bucket
    std::uint64_t seed = 0;
    std::span<const std::string_view> script_hashes; // "'sha256-...'" per script file
    std::span<const PageHashes> page_hashes;

    // Exact, case-sensitive lookup: one candidate slot, compared whole. Null on a miss.
    const EmbeddedFile* find(std::string_view path) const;
};

// One image of an icon: 8-bit RGBA pixels (not premultiplied), rows packed, width * 4 bytes each.
struct IconImage {
    int width = 0;
    int height = 0;
    std::vector<unsigned char> rgba;
};

// An icon in several sizes, smallest first.
struct Icon {
    std::vector<IconImage> images;

    // The smallest image at least `size` pixels wide, else the largest; null without images.
    const IconImage* nearest(int size) const;
};

// The bundle record: the icon files a package carries (paths inside the package) and the
// programs it places beside the host executable.
struct BundleSettings {
    std::vector<std::string> icons;          // "icons/32x32.png", ..., "icons/icon.ico"
    std::vector<std::string> external_bins;  // "binaries/vantorelle-runtime"
};

// A window label and the commands granted to it.
struct CapabilityGrant {
    std::string window;                 // "main"
    bool local_only = true;             // only the page served from the embedded files
    std::vector<std::string> commands;  // granted command names, e.g. "auth_state", "plugin:event|listen"
};

struct CapabilityTable {
    // Every command some permission manifest knows of (granted or not).
    std::vector<std::string> known_commands;
    std::vector<CapabilityGrant> grants;

    bool is_known(std::string_view command) const;
    bool is_granted(std::string_view window, std::string_view command) const;
};

struct Context {
    Identity identity;
    PackageInfo package;
    std::vector<CspDirective> csp;  // release policy, directives in order
    DevSettings dev;
    std::optional<UpdaterSettings> updater;  // present when the manifest configures one
    BundleSettings bundle;
    // Every window's icon: the bundle's PNG icons, decoded when the record is built.
    Icon default_window_icon;
    AssetTable assets;
    CapabilityTable capabilities;
};

// Generated at build time.
Context generated_context();

}  // namespace vantorelle::framework
