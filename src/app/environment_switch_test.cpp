/*
 * Checks the order and the early exits of an environment switch with fake steps, then the search
 * for the runtime executable in a real temporary folder. A Recorder supplies the steps, its flags
 * choose where a run fails, and the recorded names show how far the switch came. The fakes touch
 * no window, settings file or sign-in service.
 */
#include "app/environment_switch.h"

#include "agent_relay/runtime_locator.h"

#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>
#include <string>
#include <vector>

namespace vantorelle {
namespace {

struct Recorder {
    std::vector<std::string> calls;
    Environment running = Environment::Production;
    bool write_fails = false;
    bool window_fails = false;

    // The callables capture this, so the Recorder must outlive the steps it hands out.
    EnvironmentSwitchSteps steps() {
        EnvironmentSwitchSteps s;
        // Asking for the running environment is not recorded, so an empty list means that no step
        // acted.
        s.running_environment = [this] { return running; };
        s.write_settings = [this](Environment e) -> Result<void, std::string> {
            calls.push_back("settings " + std::string(environment_name(e)));
            if (write_fails) return Err{std::string("disk full")};
            return {};
        };
        s.build_config = [this](Environment e) {
            calls.push_back("build config");
            return config_for_environment(e, "1.0.0", {});
        };
        // Logs the environment found in the configuration, which shows that the built one was
        // passed on.
        s.replace_config = [this](Config c) { calls.push_back("config " + std::string(environment_name(c.environment))); };
        s.replace_auth_service = [this](const Config& c) {
            calls.push_back("auth " + std::string(environment_name(c.environment)));
        };
        s.stop_local_activity = [this] { calls.push_back("stop local"); };
        s.rebuild_menu = [this] { calls.push_back("menu"); };
        s.rebuild_main_window = [this]() -> Result<void, std::string> {
            calls.push_back("window");
            if (window_fails) return Err{std::string("no display")};
            return {};
        };
        return s;
    }
};

TEST(EnvironmentSwitch, RunsItsStepsInOrder) {
    Recorder r;
    ASSERT_TRUE(run_environment_switch(Environment::Staging, r.steps()).ok());
    EXPECT_EQ(r.calls, (std::vector<std::string>{"settings staging", "build config", "config staging", "auth staging",
                                                 "stop local", "menu", "window"}));
}

TEST(EnvironmentSwitch, TheRunningEnvironmentIsANoOp) {
    Recorder r;
    r.running = Environment::Staging;
    ASSERT_TRUE(run_environment_switch(Environment::Staging, r.steps()).ok());
    EXPECT_TRUE(r.calls.empty());
}

TEST(EnvironmentSwitch, AFailedSettingsWriteChangesNothingElse) {
    Recorder r;
    r.write_fails = true;
    // Preproduction differs from the default Production, so the run gets past the no-op check and
    // stops at the write.
    auto result = run_environment_switch(Environment::Preproduction, r.steps());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "disk full");
    EXPECT_EQ(r.calls, (std::vector<std::string>{"settings preproduction"}));
}

TEST(EnvironmentSwitch, AWindowThatCannotBeRebuiltIsReportedAfterTheSwitch) {
    Recorder r;
    r.window_fails = true;
    auto result = run_environment_switch(Environment::Staging, r.steps());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "no display");
    EXPECT_EQ(r.calls.back(), "window");
    // Seven entries: settings, build config, config, auth, stop local, menu and window, so no step
    // before the failure was skipped.
    EXPECT_EQ(r.calls.size(), 7u);
}

TEST(RuntimeLocator, FindsOnlyAnExecutableFileBesideTheHost) {
    namespace fs = std::filesystem;
    // The process id keeps test processes that run at the same time out of each other's folder.
    fs::path dir = fs::temp_directory_path() / ("vantorelle-locator-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    EXPECT_FALSE(runtime_command_in(dir).has_value());
    fs::create_directory(dir / "vantorelle-runtime");
    EXPECT_FALSE(runtime_command_in(dir).has_value());  // a folder of that name
    fs::remove(dir / "vantorelle-runtime");
    // The temporary stream closes at the end of this statement, so the file is complete before its
    // permissions change.
    std::ofstream(dir / "vantorelle-runtime") << "#!/bin/sh\n";
    fs::permissions(dir / "vantorelle-runtime", fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_FALSE(runtime_command_in(dir).has_value());  // not executable
    fs::permissions(dir / "vantorelle-runtime", fs::perms::owner_all);
    EXPECT_EQ(runtime_command_in(dir), dir / "vantorelle-runtime");
    fs::remove_all(dir);
}

}  // namespace
}  // namespace vantorelle
