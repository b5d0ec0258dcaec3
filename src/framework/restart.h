#pragma once
// Ends this process by starting another executable in its place (the same process id), with
// this process's own arguments: an update's restart.

#include <filesystem>
#include <functional>
#include <string>

namespace vantorelle::framework {

// Returns only when the executable could not be started, with the reason; the process is then
// as it was (its descriptors and signal mask included).
std::string exec_in_place(const std::filesystem::path& executable);

// Runs `before_exit` (the framework's clean-up, which touches GTK), then exec_in_place, both on
// the main thread: called on another thread, it hands them to the main loop and waits for them.
// Returns only when the restart failed, with the reason; when the main loop takes no more work
// (the application is closing), nothing has run.
std::string restart_on_main_thread(const std::function<void()>& before_exit, const std::filesystem::path& executable);

}  // namespace vantorelle::framework
