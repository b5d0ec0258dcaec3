/*
 * Moves a running host to another environment through a fixed sequence of steps, handed over as
 * callables so that the sequence can run without a window or real state. The choice is saved
 * first, then one configuration is built and given to both the shared state and a new sign-in
 * service, and the menu and window are rebuilt from it. A failure comes back as text to the task
 * on the main thread, which either carries on with the old window or ends the process.
 */
#include "app/environment_switch.h"

#include "app/app_state.h"
#include "app/sign_in.h"
#include "base/log.h"
#include "agent_relay/runtime_locator.h"
#include "app/main_window.h"
#include "app/menu.h"
#include "base/text.h"

#include <gtk/gtk.h>

namespace vantorelle {

namespace {
constexpr std::string_view kCommandsTarget = "vantorelle_desktop_lib::commands";
}

// A value already in config is cleared when no runtime is found, so the result depends on the
// runtime alone.
Config set_local_runs(Config config, const std::filesystem::path& library_dir) {
    if (runtime_command()) config.local_runs = LocalRunsConfig{lossy_path_text(library_dir)};
    else config.local_runs.reset();
    return config;
}

Result<void, std::string> run_environment_switch(Environment target, const EnvironmentSwitchSteps& steps) {
    if (steps.running_environment() == target) return {};
    // Saving comes before any change in memory, so a failed write returns with the old environment
    // still in use.
    TRY_VOID(steps.write_settings(target));
    Config config = steps.build_config(target);
    steps.replace_config(config);
    steps.replace_auth_service(config);
    steps.stop_local_activity();
    steps.rebuild_menu();
    // Everything else has moved over by now, and a failure here is reported without rolling that
    // back.
    return steps.rebuild_main_window();
}

Result<void, std::string> switch_environment(framework::Application& app, Environment target) {
    AppState& state = app_state();
    EnvironmentSwitchSteps steps;
    steps.running_environment = [&] { return current_config(state).environment; };
    steps.write_settings = [&](Environment e) -> Result<void, std::string> {
        std::lock_guard lock(state.settings_lock);
        // Memory follows the file: a failed write leaves state.settings as it was.
        TRY_VOID(write_settings(state.settings.path, e));
        state.settings.environment = e;
        return {};
    };
    steps.build_config = [&](Environment e) {
        return set_local_runs(config_for_environment(e, app.context().identity.version, state.overrides),
                              state.local.library_dir);
    };
    steps.replace_config = [&](Config c) {
        std::unique_lock lock(state.config_lock);
        state.config = std::move(c);
    };
    steps.replace_auth_service = [&](const Config& c) {
        // Built before the lock is taken, so readers wait only for the pointer swap.
        auto service = build_auth_service(state.data_dir, state.credential_service, c, state.oauth, state.auth_client,
                                          state.overrides);
        std::unique_lock lock(state.auth_lock);
        state.auth = std::move(service);  // tasks holding the old service finish with it
    };
    steps.stop_local_activity = [&] { stop_local_activity(state.local); };
    steps.rebuild_menu = [&] { rebuild_menu(app); };
    steps.rebuild_main_window = [&]() -> Result<void, std::string> {
        // build_main_window returns an existing window with this label, so the old one must go
        // first or it would be kept.
        app.destroy_window(kMainWindowLabel);
        auto window = build_main_window(app);
        if (!window) return Err{std::move(window).error()};
        return {};
    };
    return run_environment_switch(target, steps);
}

void end_after_failed_rebuild(framework::Application& app, const std::string& why,
                              const std::function<void(const std::string&)>& tell_user) {
    // The exit comes first: the window's destruction has already asked for a normal end once the
    // loop turns, and the dialog below turns it.
    app.exit(1);
    tell_user(why);
}

void apply_environment_on_main_thread(framework::Application& app, Environment target) {
    auto switched = switch_environment(app, target);
    if (switched) return;
    log_error(kCommandsTarget, "environment switch failed: {}", switched.error());
    // A window that still exists means the failure came before its destruction, so the host keeps
    // running.
    if (app.window(kMainWindowLabel)) return;
    end_after_failed_rebuild(app, switched.error(), [](const std::string& why) {
        GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE,
                                                   "Vantorelle could not open its window");
        // The text goes through %s so that a percent sign in it is not read as a format.
        gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", why.c_str());
        gtk_dialog_run(GTK_DIALOG(dialog));
        gtk_widget_destroy(dialog);
    });
}

}  // namespace vantorelle
