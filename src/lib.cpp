/*
 * Carries the program from its arguments to process exit. `run` builds the context, claims the
 * single-instance name, sets up logging and the window-state store, then hands everything to
 * `Application` and exits with the code its loop returns. `setup_app` is passed along as a
 * callback that registers the shared state and builds the main window. The order matters: a second
 * launch ends before logging is initialised, and the handlers are installed before `build`.
 */
#include "lib.h"

#include "app_state.h"
#include "build_overrides.h"
#include "commands.h"
#include "framework/application.h"
#include "framework/log.h"
#include "framework/single_instance.h"
#include "framework/window_state.h"
#include "main_window.h"
#include "platform/paths.h"
#include "smoke.h"

#include <cstdio>
#include <cstring>
#include <pthread.h>
#include <thread>
#include <unistd.h>

namespace vantorelle {

namespace {

using framework::Application;

// The manifest record is built on a thread with an 8 MiB stack that is joined at once.
framework::Context build_context_on_large_stack() {
    framework::Context context;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 8u * 1024 * 1024);
    pthread_t thread;
    auto body = [](void* out) -> void* {
        *static_cast<framework::Context*>(out) = framework::generated_context();
        return nullptr;
    };
    // The thread writes straight into the local `context`, so the join below must finish before
    // that variable is read or returned.
    if (pthread_create(&thread, &attr, body, &context) != 0) fatal("unable to create thread with 8MiB stack");
    pthread_attr_destroy(&attr);
    pthread_join(thread, nullptr);
    return context;
}

// An override wins outright; the platform's folder for the identifier is looked up only without
// one. `run` uses the same function, so the instance name and the app state follow the same
// folder.
Result<std::filesystem::path, std::string> resolve_data_dir(const BuildOverrides& overrides, const std::string& identifier) {
    if (overrides.data_dir) return std::filesystem::path(*overrides.data_dir);
    return platform::data_dir(identifier);
}

Result<void, std::string> setup_app(Application& app, const BuildOverrides& overrides, bool smoke_test) {
    const auto& identity = app.context().identity;
    auto data_dir = TRY(resolve_data_dir(overrides, identity.identifier));
    // The folder is made before the state that refers to it is registered, and the state is
    // registered before the window is built, so code reached from the window can find both.
    TRY_VOID(platform::ensure_private_dir(data_dir));

    auto state = std::make_unique<AppState>();
    state->overrides = overrides;
    state->oauth = {overrides.oauth_client_id.value_or("vantorelle-desktop"),
                    overrides.oauth_scope.value_or("openid profile email offline_access quarrytide.api")};
    state->data_dir = data_dir;
    state->credential_service = identity.identifier;
    state->config = config_for_environment(Environment::Production, identity.version, overrides);
    state->smoke_test = smoke_test;
    register_app_state(std::move(state));

    auto window = build_main_window(app);
    if (!window) return Err{std::move(window).error()};

    // Started last, so a failed window build leaves no watchdog running. The thread is detached
    // because nothing joins it; `std::thread` throws when it cannot be created, hence the catch.
    if (smoke_test) {
        try {
            std::thread(smoke_watchdog_thread).detach();
        } catch (...) {
            fatal("failed to spawn thread");
        }
    }
    return {};
}

void on_run_event(Application&, framework::RunEvent event) {
    if (event != framework::RunEvent::Exit) return;
    if (!app_state_registered()) return;
    // Local runs, terminals and watchers are stopped here once they exist.
}

}  // namespace

// Needs an exact match, so `--smoke-test=1` does not count. Null entries are skipped.
bool has_smoke_test_flag(int argc, const char* const* argv) {
    for (int i = 0; i < argc; ++i)
        if (argv[i] && std::strcmp(argv[i], "--smoke-test") == 0) return true;
    return false;
}

// Does not return to its caller in normal use: the paths end in `_exit`, which skips static
// destructors and does not flush stdio, so output is flushed by hand before each one.
void run(int argc, char** argv, framework::InvokeHandler extra_commands) {
    const bool smoke_test = has_smoke_test_flag(argc, argv);
    const BuildOverrides overrides = build_overrides();
    framework::Context context = build_context_on_large_stack();
    const std::string identifier = context.identity.identifier;

    // Single instance (not in smoke-test mode): a second launch raises our window and ends.
    std::unique_ptr<framework::SingleInstance> instance;
    // A smoke test skips this check, so it can run beside an open copy without raising that copy's
    // window and ending.
    if (!smoke_test) {
        auto data_dir = resolve_data_dir(overrides, identifier);
        // Without a data folder the name is formed from the identifier and an empty path.
        std::string name = framework::instance_name(identifier, data_dir ? data_dir.value() : std::filesystem::path());
        auto acquired = framework::SingleInstance::acquire(name, [](std::vector<std::string>, std::string) {
            if (Application::exists()) show_main_window(Application::instance());
        });
        if (!acquired) {
            if (acquired.error().kind == framework::InstanceError::Kind::AlreadyRunning) {
                std::fflush(nullptr);
                _exit(0);
            }
            // Any other failure is reported and startup goes on with `instance` left null.
            std::fprintf(stderr, "single-instance check failed: %s\n", acquired.error().message.c_str());
        } else {
            // Held in a local of `run`, so the claim lasts while the application loop runs.
            instance = std::move(acquired).value();
        }
    }

    // Logging: standard output and <state>/logs/<product>.log, Info and above, UTC.
    framework::LogConfig log_config;
    // Without a state folder no log file is set in the configuration.
    if (auto state_dir = platform::state_dir(identifier))
        log_config.file = state_dir.value() / "logs" / (context.identity.product_name + ".log");
    framework::Logger::global().init(log_config);

    std::shared_ptr<framework::WindowStateStore> window_state;
    if (auto config_dir = platform::config_dir(identifier))
        window_state = std::make_shared<framework::WindowStateStore>(config_dir.value());

    // The context is moved from here on; `identifier` and the log path were taken from it
    // beforehand.
    Application app(std::move(context));
    app.set_window_state_store(window_state);
    if (extra_commands)
        app.set_invoke_handler([extra_commands](framework::Invocation& call) {
            // Built-in commands come first. `extra_commands` sees a call only when
            // `invoke_handler` returned false, so it cannot replace a command handled there.
            return invoke_handler(call) || extra_commands(call);
        });
    else
        app.set_invoke_handler(invoke_handler);
    app.set_run_event_handler(on_run_event);
    // Captures copies, so the callback does not depend on the locals of `run`.
    app.set_setup([overrides, smoke_test](Application& a) { return setup_app(a, overrides, smoke_test); });
    if (auto built = app.build(); !built) {
        std::fprintf(stderr, "error while building Vantorelle: %s\n", built.error().c_str());
        std::fflush(nullptr);
        _exit(1);
    }
    int code = app.run();
    std::fflush(nullptr);
    _exit(code);
}

}  // namespace vantorelle
