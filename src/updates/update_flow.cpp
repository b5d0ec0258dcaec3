/*
 * Drives an update from the check to the restart, with the host supplying the updater, dialogs,
 * menu and restart. A check puts the release it found into the pending slot, and installing takes
 * it out again; a failed install or restart puts it back for another attempt. Failed checks are
 * logged, but only a manual check answers with dialogs.
 */
#include "updates/update_flow.h"

#include "base/log.h"
#include "updates/pending_update.h"

#include <fmt/format.h>

namespace vantorelle::updates {

namespace {

constexpr const char* kTitle = "Vantorelle";
// Must match the position of "Restart to Update" in the prompt's button list.
constexpr std::size_t kRestartButton = 0;

void tell(UpdateHost& host, std::string message, UpdateDialog::Kind kind = UpdateDialog::Kind::Information) {
    host.show_dialog(UpdateDialog{kTitle, std::move(message), kind, {}}, {});
}

}  // namespace

void check_for_updates(UpdateHost& host, bool manual) {
    if (!host.configured()) {
        if (manual) tell(host, "Updates are not configured for this build.");
        return;
    }
    // The lambda gives TRY a Result to return into, so a failed build and a failed check both
    // arrive in outcome.
    auto outcome = [&]() -> Result<std::optional<Release>, std::string> {
        auto updater = TRY(host.build_updater());
        return updater->check();
    }();
    if (!outcome) {
        log_warn(kUpdateLogTarget, "update check failed: {}", outcome.error());
        if (manual) tell(host, fmt::format("Could not check for updates: {}", outcome.error()), UpdateDialog::Kind::Error);
        return;
    }
    if (!*outcome) {
        // A release found earlier stays pending.
        if (manual) tell(host, "You're running the latest version.");
        return;
    }
    const std::string version = store_pending_update(std::move(**outcome));
    host.emit_update_available(version);
    host.rebuild_menu();
    if (!manual) return;
    UpdateDialog prompt{"Update available", fmt::format("Vantorelle {} is available.", version),
                        UpdateDialog::Kind::Information, {"Restart to Update", "Later"}};
    // The host is captured by reference here and in the spawned job, so it must outlive both.
    // "Later" and an empty button leave the release in the slot.
    host.show_dialog(std::move(prompt), [&host](std::optional<std::size_t> button) {
        if (button != kRestartButton) return;
        host.spawn([&host] { (void)install_pending_update(host); });
    });
}

Result<void, std::string> install_pending_update(UpdateHost& host) {
    // Taking empties the slot at once, so a second call during the download finds nothing pending
    // and does not install the same release twice.
    auto pending = take_pending_update();
    if (!pending) return Err{std::string(kNothingPending)};
    std::filesystem::path executable;
    if (pending->installed) {
        executable = *pending->installed;  // installed already: only the restart is left
    } else {
        auto installed = [&]() -> Result<void, std::string> {
            auto updater = TRY(host.build_updater());
            TRY_VOID(updater->download_and_install(pending->release));
            executable = updater->installed_executable();
            return {};
        }();
        if (!installed) {
            std::string error = std::move(installed).error();
            log_warn(kUpdateLogTarget, "update install failed: {}", error);
            // Stored without an executable, so the next attempt downloads and installs again.
            store_pending_update(std::move(pending->release));
            host.rebuild_menu();
            tell(host, fmt::format("Could not install the update: {}", error), UpdateDialog::Kind::Error);
            return Err{std::move(error)};
        }
    }
    auto restarted = host.restart(executable);
    if (restarted) return {};
    // This process goes on: the update stays offered, and the menu's "Restart to Update" and
    // `update_apply` try the restart again.
    std::string error = fmt::format("Could not restart: {}", restarted.error());
    log_warn(kUpdateLogTarget, "update restart failed: {}", restarted.error());
    // Stored with the executable, so the next attempt skips the download and goes straight to the
    // restart.
    store_pending_update(std::move(pending->release), executable);
    host.rebuild_menu();
    tell(host, error, UpdateDialog::Kind::Error);
    return Err{std::move(error)};
}

}  // namespace vantorelle::updates
