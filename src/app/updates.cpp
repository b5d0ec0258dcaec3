/*
 * Connects the update flow to the running application. The host turns the application's context
 * into an updater configuration and carries the flow's events, menu changes, dialogs and restart
 * over to the framework. The functions that start a check or an install fetch the one host and
 * hand the work to the blocking pool, so their callers return at once; the start-up check first
 * waits on a timer. Tasks hold plain references to the host and the application, so both must
 * outlive them.
 */
#include "app/updates.h"

#include "app/app_state.h"
#include "app/main_window.h"
#include "app/menu.h"
#include "base/log.h"
#include "framework/async_runtime.h"
#include "framework/main_thread.h"
#include "framework/message_dialog.h"
#include "framework/restart.h"
#include "updates/updater.h"
#include "updates/updater_trust.h"

#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>
#include <unistd.h>

namespace vantorelle {

namespace {

using framework::Application;

// Yields an empty path when the link cannot be read. The kernel's link follows the running file:
// once that file is renamed or deleted, the link names the new place or ends in " (deleted)".
std::filesystem::path running_executable() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : path;
}

class AppUpdateHost final : public updates::UpdateHost {
public:
    explicit AppUpdateHost(Application& app) : m_app(app), m_executable(running_executable()) {}

    bool configured() const override { return m_app.context().updater.has_value(); }

    Result<std::unique_ptr<updates::UpdaterFacility>, std::string> build_updater() override {
        const auto& context = m_app.context();
        if (!context.updater) return Err{std::string("updates are not configured for this build")};
        updates::UpdaterConfig config;
        config.endpoints = context.updater->endpoints;
        config.pubkey = context.updater->pubkey;
        config.current_version = context.identity.version;
        config.target = fmt::format("{}-{}", build_os(), build_arch());
        config.executable = m_executable;
        config.main_binary = context.identity.main_binary_name;
        config.identifier = context.identity.identifier;
        // Needs config.target set above: product Demo, version 1.2.0 and target linux-x86_64 give
        // "Demo/1.2.0 (linux-x86_64)".
        config.http.user_agent = fmt::format("{}/{} ({})", context.identity.product_name, context.identity.version, config.target);
        config.http.ca_file = updates::extra_trust_anchor();
        auto updater = updates::Updater::build(std::move(config), updates::release_version_differs,
                                               [this] { m_app.before_exit(); });
        if (!updater) return Err{std::move(updater).error()};
        return std::unique_ptr<updates::UpdaterFacility>(std::make_unique<updates::Updater>(std::move(updater).value()));
    }

    // The version is captured by value because the posted task can run after the caller's string
    // is gone. A post that fails drops the event.
    void emit_update_available(const std::string& version) override {
        (void)framework::MainThread::post([this, version] { m_app.emit(updates::kUpdateAvailableEvent, ordered_json(version)); });
    }

    void rebuild_menu() override { vantorelle::rebuild_menu(m_app); }

    void show_dialog(updates::UpdateDialog dialog, std::function<void(std::optional<std::size_t>)> answered) override {
        framework::MessageDialog shown;
        shown.title = std::move(dialog.title);
        shown.message = std::move(dialog.message);
        shown.kind = dialog.kind == updates::UpdateDialog::Kind::Error ? framework::MessageKind::Error
                                                                        : framework::MessageKind::Information;
        shown.buttons = std::move(dialog.buttons);
        shown.parent_window = std::string(kMainWindowLabel);
        framework::show_message_dialog(std::move(shown), std::move(answered));
    }

    void spawn(std::function<void()> task) override {
        // Checks and installs wait on the network and the disk: the blocking pool's work.
        framework::AsyncRuntime::instance().spawn_blocking(std::move(task));
    }

    // Has no success value to return: whatever restart_on_main_thread comes back with is passed on
    // as the error.
    Result<void, std::string> restart(const std::filesystem::path& executable) override {
        // Saving the windows' state touches GTK: the framework runs both steps on the main thread.
        return Err{framework::restart_on_main_thread([this] { m_app.before_exit(); }, executable)};
    }

private:
    Application& m_app;
    const std::filesystem::path m_executable;  // read at start, before an install moves it
};

}  // namespace

bool updater_configured(const Application& app) { return app.context().updater.has_value(); }

// The static is set up once, even when threads race to the first call, and binds the application
// given then; later arguments are ignored.
updates::UpdateHost& update_host(Application& app) {
    static AppUpdateHost* host = new AppUpdateHost(app);  // lives as long as the process
    return *host;
}

void start_update_check(Application& app, UpdateCheck kind) {
    updates::UpdateHost& host = update_host(app);
    host.spawn([&host, kind] { updates::check_for_updates(host, kind == UpdateCheck::Manual); });
}

void start_startup_update_check(Application& app) {
    update_host(app);  // knows the executable before anything can move it
    auto timer = std::make_shared<boost::asio::steady_timer>(framework::AsyncRuntime::instance().io(), std::chrono::seconds(10));
    // The handler owns the timer: without the captured pointer the timer would be destroyed when
    // this function returns, which cancels the wait and reaches the handler as an error.
    timer->async_wait([timer, &app](const boost::system::error_code& error) {
        if (!error) start_update_check(app, UpdateCheck::Startup);
    });
}

void start_update_install(Application& app) {
    updates::UpdateHost& host = update_host(app);
    host.spawn([&host] { (void)updates::install_pending_update(host); });
}

}  // namespace vantorelle
