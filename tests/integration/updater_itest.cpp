// The updater against the dev service's feed over HTTPS: checks, downloads through the host's
// HTTP engine, signature checks and installs, with the feed's and the package's faults.
#include "dev_service.h"
#include "updates/update_test_support.h"
#include "updates/updater.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

namespace vantorelle::updates {
namespace {

namespace fs = std::filesystem;
using vantorelle::testing::DevService;

// Binary mode keeps the bytes exactly as stored, which matters because the signatures below are
// made over what this returns. A file that cannot be opened comes back as an empty string, not as
// an error.
std::string read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Gives a test a 1.0.0 installation in a temporary folder, a packed 1.1.0 release to update to,
// and a key whose public half the updater is configured with. Nothing is on the feed until the
// test calls publish().
class UpdaterAgainstTheDevService : public ::testing::Test {
protected:
    void SetUp() override {
        dev.post_path("/_updates/reset", "{}");
        // The process id keeps test processes running at once apart. Tests in one process share
        // the path, so leftovers are removed before the tree is built.
        root = fs::temp_directory_path() / ("updater-itest-" + std::to_string(::getpid()));
        fs::remove_all(root);
        fs::create_directories(root / "opt" / "vantorelle");
        // The stream is a temporary, closed at the end of the statement, so the content is on disk
        // before the permissions change. "old" becomes "new" once the package is installed.
        std::ofstream(root / "opt" / "vantorelle" / "vantorelle") << "old";
        fs::permissions(root / "opt" / "vantorelle" / "vantorelle", fs::perms(0755));
        std::ofstream(root / "opt" / "vantorelle" / kInstallationMarker) << test::installation_marker("1.0.0");
        package = root / "vantorelle-1.1.0-linux-x64.tar.gz";
        // A fatal failure here makes GoogleTest skip the test body, so no test runs without a
        // package.
        ASSERT_TRUE(test::write_archive(package, {{"vantorelle", "new", AE_IFREG, 0755},
                                                  {kInstallationMarker, test::installation_marker("1.1.0")}}));
    }
    void TearDown() override { fs::remove_all(root); }

    UpdaterConfig config(const std::string& version = "1.0.0") const {
        UpdaterConfig c;
        // The updater is sent to the TLS port, while the fixture's own control requests use the
        // plain HTTP one.
        c.endpoints = {"https://127.0.0.1:" + std::to_string(dev.info["tlsPort"].get<int>()) + "/desktop/latest/latest.json"};
        c.pubkey = key.manifest_key();
        c.current_version = version;
        c.target = "linux-x64";
        c.executable = root / "opt" / "vantorelle" / "vantorelle";
        c.main_binary = "vantorelle";
        c.identifier = "com.merrowfeld.vantorelle";
        c.http.ca_file = dev.info["caFile"].get<std::string>();
        return c;
    }
    Updater updater(const std::string& version = "1.0.0") const {
        return Updater::build(config(version), release_version_differs, {}).value();
    }
    // The release is 1.1.0 whatever the signature, so a test can pair the same package with a good
    // or a wrong one. The service gets the package's path, not its bytes.
    void publish(const std::string& signature) {
        json release{{"version", "1.1.0"}, {"file", package.string()}, {"signature", signature}};
        dev.post_path("/_updates/release", release.dump());
    }

    struct Dev {
        // Must stay declared before info, which is initialised from it.
        DevService& service = DevService::get();
        json& info = service.info;
        std::string origin() const { return "http://127.0.0.1:" + std::to_string(info["port"].get<int>()); }
        void post_path(const std::string& path, const std::string& body) {
            (void)service.http.request(origin() + path, {}, std::pair{std::string("application/json"), body});
        }
    } dev;
    test::TestKey key;
    fs::path root, package;
};

TEST_F(UpdaterAgainstTheDevService, ChecksTheFeed) {
    auto nothing = updater().check();
    ASSERT_TRUE(nothing) << nothing.error();
    EXPECT_FALSE(*nothing);

    publish(key.signature_file(read(package), "vantorelle 1.1.0"));
    auto found = updater().check();
    ASSERT_TRUE(found) << found.error();
    ASSERT_TRUE(*found);
    EXPECT_EQ((*found)->version, "1.1.0");
    EXPECT_EQ((*found)->size, fs::file_size(package));
    EXPECT_EQ((*found)->url, "https://127.0.0.1:" + std::to_string(dev.info["tlsPort"].get<int>()) +
                                 "/desktop/packages/vantorelle-1.1.0-linux-x64.tar.gz");
    // The release is still published, but an updater already at 1.1.0 is offered nothing.
    auto same = updater("1.1.0").check();
    ASSERT_TRUE(same);
    EXPECT_FALSE(*same);

    struct Fault {
        const char* body;
        const char* error;
    } faults[] = {{R"({"feed": 500})", "status 500"}, {R"({"feed": "malformed"})", "not a JSON object"}};
    for (const auto& f : faults) {
        dev.post_path("/_updates/faults", f.body);
        auto failed = updater().check();
        ASSERT_FALSE(failed) << f.body;
        EXPECT_NE(failed.error().find(f.error), std::string::npos) << failed.error();
    }
    // The feed must come over TLS that verifies: without the test CA it does not.
    dev.post_path("/_updates/faults", R"({"feed": null})");
    // The feed fault has just been cleared, so the missing CA is what makes this check fail.
    // Building still succeeds.
    UpdaterConfig untrusted = config();
    untrusted.http.ca_file.reset();
    EXPECT_FALSE(Updater::build(untrusted, release_version_differs, {}).value().check());
    // A plain HTTP endpoint is refused by build() itself, before any check.
    UpdaterConfig plain = config();
    plain.endpoints = {dev.origin() + "/desktop/latest/latest.json"};
    EXPECT_FALSE(Updater::build(plain, release_version_differs, {}));
}

TEST_F(UpdaterAgainstTheDevService, InstallsOnlyWhatVerifies) {
    const std::string good = key.signature_file(read(package), "vantorelle 1.1.0");
    // Its signature covers the right bytes, but the updater is configured with the fixture key.
    test::TestKey other;
    struct Case {
        const char* name;
        std::string signature;
        const char* fault;
        const char* error;
    } cases[] = {
        {"corrupted package", good, R"({"package": "corrupt"})", "does not match its signature"},
        {"truncated package", good, R"({"package": "truncate"})", "the download ended after"},
        {"missing package", good, R"({"package": 404})", "status 404"},
        {"signed with another key", other.signature_file(read(package), "x"), R"({"package": null})", "does not match its signature"},
    };
    for (const auto& c : cases) {
        publish(c.signature);
        dev.post_path("/_updates/faults", c.fault);
        Updater u = updater();
        auto release = u.check();
        // The faults touch the package and not the feed, so the check finds the release even when
        // its signature is wrong. The refusal has to come from download_and_install().
        ASSERT_TRUE(release && *release) << c.name;
        auto installed = u.download_and_install(**release);
        ASSERT_FALSE(installed) << c.name;
        EXPECT_NE(installed.error().find(c.error), std::string::npos) << c.name << ": " << installed.error();
        EXPECT_EQ(read(root / "opt" / "vantorelle" / "vantorelle"), "old") << c.name;
        // One entry means just the installation folder: a staging or backup folder left beside it
        // would make the count two.
        EXPECT_EQ(std::distance(fs::directory_iterator(root / "opt"), fs::directory_iterator()), 1) << c.name;
    }

    // The last case left the other key's signature published, so the good one has to be put back
    // first.
    publish(good);
    dev.post_path("/_updates/faults", R"({"package": null})");
    Updater u = updater();
    auto release = u.check();
    ASSERT_TRUE(release && *release);
    auto installed = u.download_and_install(**release);
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(read(root / "opt" / "vantorelle" / "vantorelle"), "new");
    EXPECT_EQ(u.installed_executable(), root / "opt" / "vantorelle" / "vantorelle");
    EXPECT_EQ(std::distance(fs::directory_iterator(root / "opt"), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace vantorelle::updates
