#pragma once
// What the host does with the updater: the check (at start-up without dialogs, from the menu with
// a dialog for every outcome), the pending release, and its install followed by a restart.

#include "base/result.h"
#include "updates/feed.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vantorelle::updates {

inline constexpr std::string_view kUpdateLogTarget = "vantorelle_desktop_lib::updater";
inline constexpr std::string_view kUpdateAvailableEvent = "vantorelle://update-available";
inline constexpr std::string_view kNothingPending = "no update is pending";

// The part of the updater facility the flow uses.
class UpdaterFacility {
public:
    virtual ~UpdaterFacility() = default;
    virtual Result<std::optional<Release>, std::string> check() = 0;
    virtual Result<void, std::string> download_and_install(const Release& release) = 0;
    virtual std::filesystem::path installed_executable() const = 0;
};

// A native message dialog, shown without blocking whoever asks for it.
struct UpdateDialog {
    enum class Kind { Information, Error };
    std::string title;
    std::string message;
    Kind kind = Kind::Information;
    std::vector<std::string> buttons;  // empty: the default single button
    bool operator==(const UpdateDialog&) const = default;
};

// What checks and installs need of the application.
class UpdateHost {
public:
    virtual ~UpdateHost() = default;
    // Whether the hosting manifest has an updater section.
    virtual bool configured() const = 0;
    // A new updater from the manifest's settings, with the version comparator and the hook that
    // runs before the process hands over.
    virtual Result<std::unique_ptr<UpdaterFacility>, std::string> build_updater() = 0;
    virtual void emit_update_available(const std::string& version) = 0;
    virtual void rebuild_menu() = 0;
    // `answered` gets the index of the chosen button, or nullopt when the dialog was closed.
    virtual void show_dialog(UpdateDialog dialog, std::function<void(std::optional<std::size_t>)> answered) = 0;
    // Starts a task on the asynchronous runtime.
    virtual void spawn(std::function<void()> task) = 0;
    // Ends this process and starts `executable` in its place; returns only when that failed,
    // with the reason, and the process then goes on as it was.
    virtual Result<void, std::string> restart(const std::filesystem::path& executable) = 0;
};

// One check. Reports through the event, the menu, the log and, when manual, the dialogs.
void check_for_updates(UpdateHost& host, bool manual);

// Installs the pending release and restarts; on failure the release stays pending. When only
// the restart failed, it stays pending as installed: the next try restarts without installing
// again, and the next start of the app runs the update anyway.
Result<void, std::string> install_pending_update(UpdateHost& host);

}  // namespace vantorelle::updates
