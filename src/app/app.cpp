/*
 * Takes the desktop process from its first instruction to its exit status. run() does the
 * process-wide work first (crash handling, rendering choice, instance claim, logging), then wires
 * callbacks into an Application and enters its loop. setup_app, given to the Application as its
 * set-up callback, turns the build overrides and the data folder into one AppState and registers
 * it before the menu and window are built. Later code, such as the exit handler, reaches that
 * state through app_state(). Set-up steps report trouble as error strings, apart from a few that
 * end in fatal().
 */
#include "app/app.h"

#include "app/app_state.h"
#include "app/commands/dispatcher.h"
#include "app/environment_switch.h"
#include "app/main_window.h"
#include "app/menu.h"
#include "app/sign_in.h"
#include "app/smoke.h"
#include "app/updates.h"
#include "base/exit_now.h"
#include "base/log.h"
#include "base/text.h"
#include "core/build_overrides.h"
#include "framework/application.h"
#include "framework/logger.h"
#include "framework/main_thread.h"
#include "framework/rendering.h"
#include "framework/single_instance.h"
#include "framework/startup_marks.h"
#include "framework/window_state.h"
#include "platform/crash_handler.h"
#include "platform/paths.h"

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
    // The new thread writes into this local through the pointer given to pthread_create, so the
    // join must come before the return; otherwise the write could land in a dead stack frame.
    framework::Context context;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 8u * 1024 * 1024);
    pthread_t thread;
    auto body = [](void* out) -> void* {
        platform::prepare_thread_for_crashes();
        *static_cast<framework::Context*>(out) = framework::generated_context();
        return nullptr;
    };
    if (pthread_create(&thread, &attr, body, &context) != 0) fatal("unable to create thread with 8MiB stack");
    // Attributes are read at creation, so destroying them while the thread still runs does not
    // affect its stack.
    pthread_attr_destroy(&attr);
    pthread_join(thread, nullptr);
    return context;
}

// An override wins as it stands and the identifier is then ignored. Both run() and setup_app
// resolve the folder here, so the instance name and the stored data follow the same choice.
Result<std::filesystem::path, std::string> resolve_data_dir(const BuildOverrides& overrides, const std::string& identifier) {
    if (overrides.data_dir) return std::filesystem::path(*overrides.data_dir);
    return platform::data_dir(identifier);
}

// Delivers an event to every web view; the web views live on the main loop.
Result<void, std::string> emit_to_every_page(std::string_view event, const ordered_json& payload) {
    if (!Application::exists()) return Err{std::string("the application is not running")};
    // The closure owns copies of the name and payload, because the string_view may point to a
    // buffer that is gone when the main loop gets to it. Success therefore means queued, not
    // delivered: if the application has ended by then, the second exists() check drops the event
    // silently.
    bool posted = framework::MainThread::post([name = std::string(event), payload] {
        if (Application::exists()) Application::instance().emit(name, payload);
    });
    if (!posted) return Err{std::string("the event loop is shutting down")};
    return {};
}

Result<void, std::string> setup_app(Application& app, const BuildOverrides& overrides, bool smoke_test) {
    namespace fs = std::filesystem;
    const auto& identity = app.context().identity;

    // 1. The data folder, private to the user.
    fs::path data_dir = TRY(resolve_data_dir(overrides, identity.identifier));
    // Comes before the settings, library and database paths are used, since they all lie below
    // this folder. Failure ends set-up.
    TRY_VOID(platform::ensure_private_dir(data_dir));

    // 2. Settings, 3. the version.
    const fs::path settings_path = data_dir / "settings.json";
    const Environment environment = read_settings_environment(settings_path);
    const std::string& version = identity.version;

    // 4. Local folders for the runtime.
    const fs::path local_dir = data_dir / "local";
    const fs::path library_dir = local_dir / "library";
    // A failure here is only logged. The path still goes into the configuration and the state, so
    // later code can meet a library folder that does not exist.
    if (auto made = platform::ensure_private_dir(library_dir); !made)
        log_warn("vantorelle_desktop_lib::local_runtime", "local runs: cannot create {}: {}",
                            lossy_path_text(library_dir), made.error());

    // 5.-7. Registries and the linked folders.
    LocalRuntimeState local;
    local.runs = std::make_shared<RunRegistryState>();
    local.folders = std::make_shared<LocalFolderSetState>();
    load_folder_set(*local.folders, data_dir / "local-folders.json");
    local.agent_db = local_dir / "agent.db";
    local.library_dir = library_dir;
    local.terminals = std::make_shared<TerminalRegistryState>();
    local.watchers = std::make_shared<WatcherRegistryState>();

    // 8. The build-time initial folder.
    if (overrides.initial_folder) {
        // The set is shared through a shared_ptr, so its lock is held for the change. The result
        // is dropped: whatever it says, start-up goes on.
        std::lock_guard lock(local.folders->lock);
        (void)remember_folder(*local.folders, *overrides.initial_folder);
    }

    // 9. Configuration, 10. OAuth settings.
    Config config = set_local_runs(config_for_environment(environment, version, overrides), library_dir);
    // Each field falls back on its own: overriding just the client id keeps the default scope.
    OAuthClientSettings oauth{overrides.oauth_client_id.value_or(kDefaultOAuthClientId),
                              overrides.oauth_scope.value_or(kDefaultOAuthScope)};

    // 11. The sign-in client, 12. the sign-in service, 13. the API client.
    HttpClient auth_client = TRY(HttpClient::build(auth_client_settings()));
    // Needs config and auth_client intact, so it must stay above the moves that hand both to the
    // state.
    auto auth = build_auth_service(data_dir, identity.identifier, config, oauth, auth_client, overrides);
    // Unlike the sign-in client, whose failure is returned as an error, a failure here goes to
    // fatal().
    auto api_client = HttpClient::build(api_client_settings());
    if (!api_client) fatal("HTTP client");

    // 14.-15. The state.
    auto state = std::make_unique<AppState>();
    state->overrides = overrides;
    state->oauth = oauth;
    state->data_dir = data_dir;
    state->credential_service = identity.identifier;
    state->settings = SettingsSlot{settings_path, environment};
    state->config = std::move(config);
    state->auth = std::move(auth);
    state->api_client = std::move(api_client).value();
    state->auth_client = std::move(auth_client);
    state->pending_fetches = std::make_shared<PendingFetchesState>();
    state->local = std::move(local);
    state->smoke_test = smoke_test;
    OAuthReturnOptions oauth_returns;
    oauth_returns.emit = emit_to_every_page;
    state->oauth_returns = std::make_shared<OAuthReturnListener>(std::move(oauth_returns));
    // Ownership passes on here and the local pointer is left empty, so every field must be filled
    // before this call.
    register_app_state(std::move(state));
    framework::startup::mark("app state");

    // 16. Menu bar, 17. the main window.
    rebuild_menu(app);
    framework::startup::mark("menu");
    auto window = build_main_window(app);
    if (!window) return Err{std::move(window).error()};

    // 18. Background work. The login-path task comes with its subsystem.
    if (!smoke_test && updater_configured(app)) start_startup_update_check(app);
    if (smoke_test) {
        try {
            // Nothing joins this thread, hence the detach. With an end-to-end script set it gets
            // kEndToEndScriptLimit, otherwise kSmokeTestLimit. std::thread throws when it cannot
            // start, and the catch keeps that exception from leaving the set-up callback.
            std::thread(smoke_watchdog_thread, overrides.e2e_script ? kEndToEndScriptLimit : kSmokeTestLimit).detach();
        } catch (...) {
            fatal("failed to spawn thread");
        }
    }
    return {};
}

void on_run_event(Application&, framework::RunEvent event) {
    if (event != framework::RunEvent::Exit) return;
    // Set-up can stop before the state is registered, in which case there is no local activity to
    // end.
    if (!app_state_registered()) return;
    stop_local_activity(app_state().local);
}

}  // namespace

// Matches the whole argument only, so "--smoke-test=1" does not count. Null entries are skipped.
bool has_smoke_test_flag(int argc, const char* const* argv) {
    for (int i = 0; i < argc; ++i)
        if (argv[i] && std::strcmp(argv[i], "--smoke-test") == 0) return true;
    return false;
}

void run(int argc, char** argv, framework::InvokeHandler extra_commands) {
    framework::startup::mark_main();
    // Before any thread: a crash leaves its record on standard error.
    platform::install_crash_handler("vantorelle");
    // Before any thread: WebKit and its web process read the choice from the environment.
    const std::string rendering = framework::choose_rendering();
    const bool smoke_test = has_smoke_test_flag(argc, argv);
    const BuildOverrides overrides = build_overrides();
    framework::Context context = build_context_on_large_stack();
    framework::startup::mark("manifest");
    // A copy, not a reference, because context is moved into the Application further down.
    // Whatever reads context must stay above that move.
    const std::string identifier = context.identity.identifier;

    // Single instance (not in smoke-test mode): a second launch raises our window and ends.
    std::unique_ptr<framework::SingleInstance> instance;
    if (!smoke_test) {
        auto data_dir = resolve_data_dir(overrides, identifier);
        // An unresolved data folder becomes an empty path here instead of stopping the launch;
        // setup_app resolves it again and returns the error.
        std::string name = framework::instance_name(identifier, data_dir ? data_dir.value() : std::filesystem::path());
        // A second launch can call this before the Application exists, and then no window is
        // raised.
        auto acquired = framework::SingleInstance::acquire(name, [](std::vector<std::string>, std::string) {
            if (Application::exists()) show_main_window(Application::instance());
        });
        if (!acquired) {
            // Only an instance already running ends this launch, with status 0. Any other failure
            // is printed and start-up continues without a claim.
            if (acquired.error().kind == framework::InstanceError::Kind::AlreadyRunning) {
                exit_now(0);
            }
            std::fprintf(stderr, "single-instance check failed: %s\n", acquired.error().message.c_str());
        } else {
            // Moved to the outer pointer so that the claim object outlives this block and is still
            // held during app.run().
            instance = std::move(acquired).value();
        }
    }

    framework::startup::mark("single instance");

    // Logging: standard output and <state>/logs/<product>.log, Info and above, UTC. A smoke run
    // prints nothing but its verdict, which its caller reads from standard output: its records go
    // to the file only.
    framework::LogConfig log_config;
    if (auto state_dir = platform::state_dir(identifier))
        log_config.file = state_dir.value() / "logs" / (context.identity.product_name + ".log");
    log_config.to_stdout = !smoke_test;
    framework::Logger::start(log_config);
    framework::startup::mark("logging");
    log_info("vantorelle::framework", "rendering: {}", rendering);

    std::shared_ptr<framework::WindowStateStore> window_state;
    if (auto config_dir = platform::config_dir(identifier))
        window_state = std::make_shared<framework::WindowStateStore>(config_dir.value());

    Application app(std::move(context));
    // The pointer is null when the configuration folder could not be resolved.
    app.set_window_state_store(window_state);
    app.set_raw_body_limit(raw_body_limit);
    if (extra_commands)
        app.set_invoke_handler([extra_commands](framework::Invocation& call) {
            // Built-in commands come first: extra_commands sees a call only when invoke_handler
            // returns false, so it cannot replace a command handled there.
            return invoke_handler(call) || extra_commands(call);
        });
    else
        app.set_invoke_handler(invoke_handler);
    app.set_run_event_handler(on_run_event);
    app.set_menu_builder(build_menu);
    app.set_menu_event_handler(on_menu_event);
    // Captures copies, so the callback does not depend on the locals of run().
    app.set_setup([overrides, smoke_test](Application& a) { return setup_app(a, overrides, smoke_test); });
    if (auto built = app.build(); !built) {
        std::fprintf(stderr, "error while building Vantorelle: %s\n", built.error().c_str());
        exit_now(1);
    }
    int code = app.run();
    exit_now(code);
}

}  // namespace vantorelle
