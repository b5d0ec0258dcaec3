#pragma once
// The updater facility: checks the feed of the hosting manifest's updater settings, and
// downloads, verifies and installs a release it found. Both calls block (the host runs them as
// tasks); HTTP goes through the host's one libcurl engine.

#include "base/result.h"
#include "net/http_client.h"
#include "updates/feed.h"
#include "updates/minisign.h"
#include "updates/package_install.h"
#include "updates/semver.h"
#include "updates/update_flow.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vantorelle::updates {

struct UpdaterConfig {
    std::vector<std::string> endpoints;  // tried in order until one answers
    std::string pubkey;                  // the manifest's form: base64 of the public key file
    std::string current_version;
    std::string target;                  // the feed's platform key, e.g. "linux-x64"
    std::filesystem::path executable;    // the running executable, inside its installation
    std::string main_binary;
    std::string identifier;
    HttpClientSettings http;             // time-outs, redirects (https only), trust
};

using VersionComparator = std::function<bool(const SemVer& running, const SemVer& release)>;

class Updater final : public UpdaterFacility {
public:
    // Fails on settings that cannot work: no endpoint, an endpoint that is not https, a public
    // key or a running version that does not parse.
    static Result<Updater, std::string> build(UpdaterConfig config, VersionComparator comparator,
                                              std::function<void()> on_before_exit);

    // A release to offer, or none when the feed has nothing (or nothing that differs) for this
    // platform.
    Result<std::optional<Release>, std::string> check() override;

    // Downloads the package, checks its signature and installs it. On an error the installed
    // files are as they were.
    Result<void, std::string> download_and_install(const Release& release) override;

    // The executable to start after an install.
    std::filesystem::path installed_executable() const override;
    const std::function<void()>& on_before_exit() const { return m_on_before_exit; }

private:
    Updater() = default;
    UpdaterConfig m_config;
    SemVer m_current;
    PublicKey m_key;
    VersionComparator m_comparator;
    std::function<void()> m_on_before_exit;
    HttpClient m_feed_client;
    HttpClient m_download_client;
};

}  // namespace vantorelle::updates
