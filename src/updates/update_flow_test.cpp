/*
 * Exercises check_for_updates and install_pending_update against fakes that hold scripted answers
 * and record the calls they get. A test sets fields on the host, runs the flow, then compares the
 * recorded dialogs, events, installs and restarts with what it expects. The host hands its answers
 * to the updater it builds, and tasks and dialog answers run inline, so results can be checked as
 * soon as the call returns. The pending release is kept outside the host, so the fixture empties
 * it around the tests.
 */
#include "updates/update_flow.h"

#include "updates/pending_update.h"

#include <gtest/gtest.h>

namespace vantorelle::updates {
namespace {

// The version must parse, because value() is taken without a check. The signature stays unset,
// which is enough here since the fake updater reads just the version.
Release release(const std::string& version) {
    Release r;
    r.version = version;
    r.semver = parse_semver(version).value();
    r.url = "https://downloads.example/v.tar.gz";
    r.size = 10;
    return r;
}

// An updater whose answers the test sets.
struct FakeUpdater : UpdaterFacility {
    Result<std::optional<Release>, std::string> checked = std::optional<Release>();
    Result<void, std::string> installed = {};
    // Points into the host's list, so the record outlives the updater, which the flow may destroy
    // once it is done.
    std::vector<std::string>* installs = nullptr;
    Result<std::optional<Release>, std::string> check() override { return checked; }
    Result<void, std::string> download_and_install(const Release& r) override {
        if (installs) installs->push_back(r.version);
        return installed;
    }
    std::filesystem::path installed_executable() const override { return "/opt/vantorelle/vantorelle"; }
};

// Records what the flow asks of the application; tasks run at once.
struct FakeHost : UpdateHost {
    // The defaults describe a configured build whose check finds nothing and whose install and
    // restart succeed; a test changes only what it is about.
    bool is_configured = true;
    std::optional<std::string> build_error;
    Result<std::optional<Release>, std::string> checked = std::optional<Release>();
    Result<void, std::string> installed = {};
    std::optional<std::size_t> answer;  // what the user picks in a prompt

    std::vector<std::string> events, installs;
    std::vector<UpdateDialog> dialogs;
    int menu_rebuilds = 0;
    std::vector<std::filesystem::path> restarts;
    std::optional<std::string> restart_error;  // set: every restart fails with it

    bool configured() const override { return is_configured; }
    // The answers are copied at build time. Changing checked or installed on the host therefore
    // affects the next updater built, not one that already exists.
    Result<std::unique_ptr<UpdaterFacility>, std::string> build_updater() override {
        if (build_error) return Err{*build_error};
        auto u = std::make_unique<FakeUpdater>();
        u->checked = checked;
        u->installed = installed;
        u->installs = &installs;
        return std::unique_ptr<UpdaterFacility>(std::move(u));
    }
    void emit_update_available(const std::string& v) override { events.push_back(v); }
    void rebuild_menu() override { ++menu_rebuilds; }
    void show_dialog(UpdateDialog d, std::function<void(std::optional<std::size_t>)> answered) override {
        dialogs.push_back(d);
        // A dialog without buttons is answered with index 0, its default button. A prompt gets the
        // host's answer, which is nullopt unless a test sets it and then stands for a closed
        // dialog.
        if (answered) answered(d.buttons.empty() ? std::optional<std::size_t>(0) : answer);
    }
    // Running the task inline means that an install started from a prompt has finished before
    // check_for_updates returns.
    void spawn(std::function<void()> task) override { task(); }
    Result<void, std::string> restart(const std::filesystem::path& executable) override {
        // The attempt is recorded before the error is returned, so failed restarts count in this
        // list too.
        restarts.push_back(executable);
        if (restart_error) return Err{*restart_error};
        return {};
    }
};

UpdateDialog info(const std::string& message) { return {"Vantorelle", message, UpdateDialog::Kind::Information, {}}; }
UpdateDialog error(const std::string& message) { return {"Vantorelle", message, UpdateDialog::Kind::Error, {}}; }
// Button order matters: the flow is answered by index, so 0 is "Restart to Update" and 1 is
// "Later".
UpdateDialog prompt(const std::string& version) {
    return {"Update available", "Vantorelle " + version + " is available.", UpdateDialog::Kind::Information,
            {"Restart to Update", "Later"}};
}

class UpdateFlow : public ::testing::Test {
protected:
    // Taking the pending release and dropping it leaves none, so a release stored by an earlier
    // test cannot leak into this one.
    void SetUp() override { take_pending_update(); }
    void TearDown() override { take_pending_update(); }
    FakeHost host;
};

TEST_F(UpdateFlow, ChecksReportByKind) {
    // One row is one check: the host's settings, whether it is manual, and what must be seen
    // afterwards. An empty pending means that no release may be stored. Start-up rows expect no
    // dialog, even on failure, yet a find must still emit its event and become pending.
    struct Case {
        const char* name;
        bool configured;
        std::optional<std::string> build_error;
        Result<std::optional<Release>, std::string> checked;
        bool manual;
        std::vector<UpdateDialog> dialogs;
        std::vector<std::string> events;
        std::optional<std::string> pending;
    } cases[] = {
        {"not configured, manual", false, {}, std::optional<Release>(), true, {info("Updates are not configured for this build.")}, {}, {}},
        {"not configured, start-up", false, {}, std::optional<Release>(), false, {}, {}, {}},
        {"nothing, manual", true, {}, std::optional<Release>(), true, {info("You're running the latest version.")}, {}, {}},
        {"nothing, start-up", true, {}, std::optional<Release>(), false, {}, {}, {}},
        {"failed, manual", true, {}, Err{std::string("timed out")}, true, {error("Could not check for updates: timed out")}, {}, {}},
        {"failed, start-up", true, {}, Err{std::string("timed out")}, false, {}, {}, {}},
        {"updater not built", true, std::string("bad key"), std::optional<Release>(), true,
         {error("Could not check for updates: bad key")}, {}, {}},
        {"found, start-up", true, {}, std::optional<Release>(release("1.3.9")), false, {}, {"1.3.9"}, "1.3.9"},
        {"found, manual", true, {}, std::optional<Release>(release("2.0.0")), true, {prompt("2.0.0")}, {"2.0.0"}, "2.0.0"},
    };
    for (auto& c : cases) {
        // SetUp runs once for the whole table, so the pending release is cleared again here;
        // otherwise "1.3.9" from one row would still be pending in the next.
        take_pending_update();
        FakeHost h;
        h.is_configured = c.configured;
        h.build_error = c.build_error;
        h.checked = c.checked;
        check_for_updates(h, c.manual);
        // UpdateDialog compares by all its members, so a wrong title, kind or button list fails as
        // well as a wrong message.
        EXPECT_EQ(h.dialogs, c.dialogs) << c.name;
        EXPECT_EQ(h.events, c.events) << c.name;
        EXPECT_EQ(pending_update_version(), c.pending) << c.name;
        // The menu is rebuilt once when a release is found and not at all otherwise; the expected
        // events tell the two apart.
        EXPECT_EQ(h.menu_rebuilds, c.events.empty() ? 0 : 1) << c.name;
        EXPECT_TRUE(h.installs.empty()) << c.name;  // "Later" (no answer) installs nothing
    }
}

// Four checks on one host: finding 2.0.0, finding nothing, failing, then finding 2.0.1. Only a
// find may change what is pending, so 2.0.0 has to survive the two checks in between.
TEST_F(UpdateFlow, AReleaseFoundEarlierStaysPendingWhenALaterCheckFindsNothing) {
    host.checked = std::optional<Release>(release("2.0.0"));
    check_for_updates(host, false);
    host.checked = std::optional<Release>();
    check_for_updates(host, true);
    EXPECT_EQ(pending_update_version(), "2.0.0");
    host.checked = Err{std::string("offline")};
    check_for_updates(host, false);
    EXPECT_EQ(pending_update_version(), "2.0.0");
    host.checked = std::optional<Release>(release("2.0.1"));
    check_for_updates(host, false);
    EXPECT_EQ(pending_update_version(), "2.0.1");  // the later find wins
}

TEST_F(UpdateFlow, ThePromptsRestartButtonInstallsAndRestarts) {
    host.checked = std::optional<Release>(release("1.1.0"));
    // Index 0 picks "Restart to Update" in the prompt that the manual check shows.
    host.answer = 0;
    check_for_updates(host, true);
    EXPECT_EQ(host.installs, std::vector<std::string>{"1.1.0"});
    EXPECT_EQ(host.restarts, std::vector<std::filesystem::path>{"/opt/vantorelle/vantorelle"});
    // After a successful restart call nothing is pending. The fake returns from it, whereas a real
    // restart would have ended the process.
    EXPECT_FALSE(pending_update_version());
}

TEST_F(UpdateFlow, InstallWithNothingPendingFailsWithoutADialog) {
    auto installed = install_pending_update(host);
    ASSERT_FALSE(installed);
    // The text is spelled out, so a change to kNothingPending shows up here.
    EXPECT_EQ(installed.error(), "no update is pending");
    EXPECT_TRUE(host.dialogs.empty());
    EXPECT_EQ(host.menu_rebuilds, 0);
}

TEST_F(UpdateFlow, AFailedInstallKeepsTheReleasePendingAndSaysWhy) {
    // Storing the release directly skips the check, so the menu rebuild counted below comes from
    // the install alone.
    store_pending_update(release("1.1.0"));
    host.installed = Err{std::string("the package does not match its signature")};
    auto installed = install_pending_update(host);
    ASSERT_FALSE(installed);
    // The returned error is the bare reason; the dialog puts "Could not install the update: " in
    // front of it.
    EXPECT_EQ(installed.error(), "the package does not match its signature");
    EXPECT_EQ(pending_update_version(), "1.1.0");
    EXPECT_EQ(host.menu_rebuilds, 1);
    EXPECT_EQ(host.dialogs, std::vector<UpdateDialog>{error("Could not install the update: the package does not match its signature")});
    EXPECT_TRUE(host.restarts.empty());
    // Offered again: a second try installs.
    host.installed = {};
    // Succeeds because a new updater is built for this try and copies the cleared install result.
    EXPECT_TRUE(install_pending_update(host));
    EXPECT_EQ(host.restarts.size(), 1u);
}

TEST_F(UpdateFlow, AFailedRestartIsAnErrorAndTheNextTryOnlyRestarts) {
    store_pending_update(release("1.1.0"));
    host.restart_error = "Permission denied";
    auto applied = install_pending_update(host);  // as update_apply runs it
    ASSERT_FALSE(applied);
    // Here the returned error already has its prefix and equals the dialog text, unlike the error
    // of a failed install.
    EXPECT_EQ(applied.error(), "Could not restart: Permission denied");
    EXPECT_EQ(host.dialogs, std::vector<UpdateDialog>{error("Could not restart: Permission denied")});
    EXPECT_EQ(host.installs, std::vector<std::string>{"1.1.0"});
    // Still offered, so the menu's "Restart to Update" has something to do.
    EXPECT_EQ(pending_update_version(), "1.1.0");
    EXPECT_EQ(host.menu_rebuilds, 1);

    host.restart_error.reset();
    EXPECT_TRUE(install_pending_update(host));
    EXPECT_EQ(host.installs, std::vector<std::string>{"1.1.0"});  // installed once: only the restart was left
    // Two entries, the refused attempt and the one that worked, while the install list above still
    // has one.
    EXPECT_EQ(host.restarts, (std::vector<std::filesystem::path>{"/opt/vantorelle/vantorelle", "/opt/vantorelle/vantorelle"}));
    EXPECT_FALSE(pending_update_version());
}

// The nested call runs inside build_updater, in the middle of the outer install. It finds nothing
// because the outer call has already taken the pending release. If the release were still visible
// there, the two functions would call each other without end.
TEST_F(UpdateFlow, ASecondInstallWhileOneRunsFindsNothingPending) {
    store_pending_update(release("1.1.0"));
    struct Reentrant : FakeHost {
        Result<void, std::string> inner = {};
        Result<std::unique_ptr<UpdaterFacility>, std::string> build_updater() override {
            inner = install_pending_update(*this);  // as a second task would, while the first downloads
            return FakeHost::build_updater();
        }
    } h;
    EXPECT_TRUE(install_pending_update(h));
    ASSERT_FALSE(h.inner);
    EXPECT_EQ(h.inner.error(), "no update is pending");
}

}  // namespace
}  // namespace vantorelle::updates
