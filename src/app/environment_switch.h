#pragma once
// Moving the whole host to another environment while it runs.

#include "core/config.h"
#include "framework/application.h"
#include "base/result.h"

#include <functional>

namespace vantorelle {

// The steps of a switch, in the order they run. The real ones act on AppState and the window;
// tests pass fakes.
struct EnvironmentSwitchSteps {
    std::function<Environment()> running_environment;
    std::function<Result<void, std::string>(Environment)> write_settings;  // under the settings lock
    std::function<Config(Environment)> build_config;
    std::function<void(Config)> replace_config;            // under the configuration write lock
    std::function<void(const Config&)> replace_auth_service;  // under the sign-in service write lock
    std::function<void()> stop_local_activity;
    std::function<void()> rebuild_menu;
    std::function<Result<void, std::string>()> rebuild_main_window;  // destroy at once, then build
};

Result<void, std::string> run_environment_switch(Environment target, const EnvironmentSwitchSteps& steps);

// The switch on the real host (main thread).
Result<void, std::string> switch_environment(framework::Application& app, Environment target);

// The old window is gone and no new one could be built: the process ends with exit code 1 after
// `tell_user` has shown why (it may run a nested main loop, as a modal dialog does).
void end_after_failed_rebuild(framework::Application& app, const std::string& why,
                              const std::function<void(const std::string&)>& tell_user);

// The task that set_environment posts to the main thread.
void apply_environment_on_main_thread(framework::Application& app, Environment target);

// `set_local_runs`: `localRuns` is filled only when the runtime executable is installed.
Config set_local_runs(Config config, const std::filesystem::path& library_dir);

}  // namespace vantorelle
