#pragma once
// Installing an update package on Linux.
//
// An installation is a folder of its own holding the main executable, the files beside it and
// the marker "installation.json" ({"identifier": ..., "version": ...}); a package is a tar
// archive (gzip, xz or zstd compressed) of such a folder's contents. Installing unpacks the
// package into a staging folder beside the installation, checks what arrived, and swaps the two
// folders with one exchanging rename, so that until that rename the installed files are
// untouched and after it the new ones are complete. The previous files are removed last. A
// folder without the marker (a build tree, /usr/bin) is never replaced.

#include "base/result.h"

#include <filesystem>
#include <string>

namespace vantorelle::updates {

inline constexpr const char* kInstallationMarker = "installation.json";

struct InstallTarget {
    std::filesystem::path dir;  // the installation folder
    std::string main_binary;    // "vantorelle"
    std::string identifier;     // "com.merrowfeld.vantorelle"
};

// The installation that holds `executable`.
InstallTarget install_target_for(const std::filesystem::path& executable, std::string main_binary, std::string identifier);

// Whether the folder is an installation this updater may replace, and its parent writable.
Result<void, std::string> check_installation(const InstallTarget& target);

// A private folder beside the installation for the download and the unpacked files; removed
// with everything in it when dropped.
class Staging {
public:
    static Result<Staging, std::string> create(const InstallTarget& target);
    Staging(Staging&& other) noexcept;
    Staging& operator=(Staging&&) = delete;
    ~Staging();

    const std::filesystem::path& dir() const { return m_dir; }
    std::filesystem::path package() const { return m_dir / "package"; }
    std::filesystem::path files() const { return m_dir / "files"; }

private:
    explicit Staging(std::filesystem::path dir) : m_dir(std::move(dir)) {}
    std::filesystem::path m_dir;
};

// Unpacks the archive into `dest` (created, must not exist). Only regular files, folders and
// links that stay inside `dest` are accepted; set-id bits and write access for others are
// dropped; sizes are capped.
Result<void, std::string> unpack_package(const std::filesystem::path& archive, const std::filesystem::path& dest);

// The unpacked folder holds the main executable and a marker for this product and `version`.
Result<void, std::string> check_unpacked(const std::filesystem::path& dir, const InstallTarget& target,
                                         const std::string& version);

// Swaps `incoming` into the place of the installation; `incoming` then holds the previous files.
Result<void, std::string> swap_in(const std::filesystem::path& incoming, const InstallTarget& target);

}  // namespace vantorelle::updates
