/*
 * Runs the package installer against a real folder tree under the temp directory. The fixture
 * builds a version 1.0.0 installation in root/app, and its install helper takes an archive through
 * the installation check, staging, unpacking, the content check and the swap, stopping at the
 * first step that fails. The tests then judge by what is on disk: new contents and modes after a
 * good package, the old binary after a refused one. Staging folders are created under root as
 * well, so listing root shows whether one was left behind.
 */
#include "updates/package_install.h"

#include "updates/update_test_support.h"

#include <archive.h>
#include <archive_entry.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>

namespace vantorelle::updates {
namespace {

namespace fs = std::filesystem;

using Entry = test::ArchiveEntry;
using test::write_archive;

// A file that cannot be opened reads as an empty string, so a missing file fails the comparison in
// the test instead of throwing.
std::string read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string marker(const std::string& version, const std::string& id = "com.merrowfeld.vantorelle") {
    return test::installation_marker(version, id);
}

class PackageInstall : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name together keep tests running in parallel out of each
        // other's folders.
        root = fs::temp_directory_path() / ("package-install-test-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Process ids are reused, so a run that died before TearDown may have left this same path
        // behind.
        fs::remove_all(root);
        fs::create_directories(root / "app");
        std::ofstream(root / "app" / "vantorelle") << "old binary";
        fs::permissions(root / "app" / "vantorelle", fs::perms(0755));
        std::ofstream(root / "app" / kInstallationMarker) << marker("1.0.0");
        target = InstallTarget{root / "app", "vantorelle", "com.merrowfeld.vantorelle"};
    }
    void TearDown() override { fs::remove_all(root); }

    // The version goes only into the marker, so good("1.2.0") is a sound package with another
    // version. Two modes are there to be corrected: 04755 has a set-id bit and 0666 lets others
    // write, and SwapsInAGoodPackage expects 0755 and 0644 in their place.
    std::vector<Entry> good(const std::string& version = "1.1.0") {
        return {{"./", "", AE_IFDIR, 0755},
                {"./vantorelle", "new binary", AE_IFREG, 0755},
                {"./vantorelle-runtime", "runtime", AE_IFREG, 04755},
                {"./" + std::string(kInstallationMarker), marker(version)},
                {"./share/", "", AE_IFDIR, 0755},
                {"./share/icon.png", "png", AE_IFREG, 0666},
                {"./share/current", "", AE_IFLNK, 0777, "icon.png"}};
    }

    // Unpacks, checks and swaps in, the way the updater does.
    Result<void, std::string> install(const std::vector<Entry>& entries, const std::string& version = "1.1.0") {
        TRY_VOID(check_installation(target));
        // Destroyed on every return path. After a refusal that removes the package and the
        // unpacked files; after the swap, files() holds the previous installation, so the same
        // destructor removes the old version.
        Staging staging = TRY(Staging::create(target));
        write_archive(staging.package(), entries);
        TRY_VOID(unpack_package(staging.package(), staging.files()));
        // The version is the announced one and is compared with the marker in the package,
        // whatever the archive itself claims.
        TRY_VOID(check_unpacked(staging.files(), target, version));
        TRY_VOID(swap_in(staging.files(), target));
        return {};
    }

    // Nothing beside the installation but the installation itself.
    void expect_no_leftovers() {
        // A surviving staging folder would appear here as a second name next to "app".
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(root)) names.push_back(e.path().filename().string());
        EXPECT_EQ(names, std::vector<std::string>{"app"});
    }

    fs::path root;
    InstallTarget target;
};

TEST_F(PackageInstall, SwapsInAGoodPackage) {
    auto installed = install(good());
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(read(root / "app" / "vantorelle"), "new binary");
    EXPECT_EQ(read(root / "app" / "share" / "icon.png"), "png");
    // Compares the text of the link, not the file it leads to. A relative target still resolves
    // after the folder is renamed into place.
    EXPECT_EQ(fs::read_symlink(root / "app" / "share" / "current"), "icon.png");
    // No set-id bits, nothing writable by others.
    struct stat st{};
    ASSERT_EQ(::stat((root / "app" / "vantorelle-runtime").c_str(), &st), 0);
    // The mask 07777 includes the set-id and sticky bits; with 0777 a surviving set-id bit would
    // go unnoticed.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(::stat((root / "app" / "share" / "icon.png").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    ASSERT_EQ(::stat((root / "app").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);  // the installation's own mode, not the staging folder's
    expect_no_leftovers();
}

TEST_F(PackageInstall, RefusedPackagesLeaveTheInstallationWhole) {
    // Puts the bad entries after a complete good package, so the package is refused for the added
    // entry alone.
    auto with = [&](std::vector<Entry> extra) {
        auto entries = good();
        entries.insert(entries.end(), extra.begin(), extra.end());
        return entries;
    };
    // The error text ties each case to the rule that must refuse it, so a refusal for some other
    // reason fails the test. The first nine cases break the unpacking rules; the last four unpack
    // but fail the content check. In "writing through a link" the link itself is allowed, since
    // share lies inside the folder, and the refusal is for lnk/evil, which would be written
    // through it.
    struct Case {
        const char* name;
        std::vector<Entry> entries;
        const char* error;
    } cases[] = {
        {"parent path", with({{"../escaped", "x"}}), "outside its folder"},
        {"parent path inside", with({{"share/../../escaped", "x"}}), "outside its folder"},
        {"absolute path", with({{"/tmp/escaped", "x"}}), "outside its folder"},
        {"link leaving the folder", with({{"share/out", "", AE_IFLNK, 0777, "../../outside"}}), "link outside"},
        {"absolute link", with({{"etc", "", AE_IFLNK, 0777, "/etc"}}), "link outside"},
        {"writing through a link", with({{"lnk", "", AE_IFLNK, 0777, "share"}, {"lnk/evil", "x"}}), "cannot unpack lnk/evil"},
        {"hard link outside", with({{"h", "", 0, 0644, "../app/vantorelle"}}), "link outside"},
        {"device", with({{"dev", "", AE_IFCHR}}), "neither a file"},
        {"fifo", with({{"fifo", "", AE_IFIFO}}), "neither a file"},
        {"no marker", {{"./vantorelle", "new", AE_IFREG, 0755}}, "not an installation"},
        {"another product", {{"./vantorelle", "new", AE_IFREG, 0755}, {kInstallationMarker, marker("1.1.0", "com.other")}},
         "another product"},
        {"other version", good("1.2.0"), "holds version 1.2.0, not the announced 1.1.0"},
        {"no executable", {{kInstallationMarker, marker("1.1.0")}, {"vantorelle", "new", AE_IFREG, 0644}}, "no executable"},
    };
    // The installation is not rebuilt between cases, so each one also relies on the earlier
    // refusals having left it whole.
    for (const auto& c : cases) {
        auto installed = install(c.entries);
        ASSERT_FALSE(installed) << c.name;
        EXPECT_NE(installed.error().find(c.error), std::string::npos) << c.name << ": " << installed.error();
        EXPECT_EQ(read(root / "app" / "vantorelle"), "old binary") << c.name;
        EXPECT_FALSE(fs::exists(root / "escaped")) << c.name;
        expect_no_leftovers();
    }
}

TEST_F(PackageInstall, ADamagedArchiveIsRefused) {
    Staging staging = Staging::create(target).value();
    write_archive(staging.package(), good());
    std::string bytes = read(staging.package());
    // Half of the bytes leave a sound beginning with the end missing, unlike the plain text
    // further down, which is no archive from its first byte.
    bytes.resize(bytes.size() / 2);
    std::ofstream(staging.package(), std::ios::binary | std::ios::trunc) << bytes;
    EXPECT_FALSE(unpack_package(staging.package(), staging.files()));
    std::ofstream(staging.package(), std::ios::binary | std::ios::trunc) << "plain text, no archive";
    // The destination must not exist, and the failed attempt may have created it. Left in place,
    // it could cause the second refusal and hide how the text was handled.
    fs::remove_all(staging.files());
    EXPECT_FALSE(unpack_package(staging.package(), staging.files()));
}

TEST_F(PackageInstall, OnlyMarkedInstallationsAreReplaced) {
    fs::remove(root / "app" / kInstallationMarker);
    auto refused = check_installation(target);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("not installed from an update package"), std::string::npos) << refused.error();
    // A marker alone is not enough; its identifier has to match the target's.
    std::ofstream(root / "app" / kInstallationMarker) << marker("1.0.0", "com.other");
    EXPECT_FALSE(check_installation(target));
    EXPECT_FALSE(check_installation(InstallTarget{"/", "vantorelle", target.identifier}));
    EXPECT_FALSE(check_installation(InstallTarget{"relative/app", "vantorelle", target.identifier}));
}

TEST_F(PackageInstall, StagingGoesAwayWithItsContents) {
    // Declared outside the block so the path can still be checked once the staging folder's
    // destructor has run at the closing brace.
    fs::path dir;
    {
        Staging staging = Staging::create(target).value();
        dir = staging.dir();
        // A rename cannot cross filesystems, so the staging folder has to share the installation's
        // parent for the swap to work.
        EXPECT_EQ(dir.parent_path(), root);
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test.
        EXPECT_EQ(dir.filename().string().rfind(".app.update-", 0), 0u);
        fs::create_directories(staging.files() / "a");
        fs::create_directory_symlink(root / "app", staging.files() / "link");
    }
    EXPECT_FALSE(fs::exists(dir));
    EXPECT_EQ(read(root / "app" / "vantorelle"), "old binary");  // the link was removed, not followed
}

}  // namespace
}  // namespace vantorelle::updates
