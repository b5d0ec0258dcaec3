#pragma once
// Native dialogs of the desktop (main thread only).

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

typedef struct _GtkWindow GtkWindow;

namespace vantorelle::framework {

struct FolderChoice {
    enum class Outcome {
        Chosen,     // `path` holds the folder
        Cancelled,  // the user closed the dialog without choosing
        Closed,     // the dialog went away without an answer (its window was destroyed)
    };
    Outcome outcome = Outcome::Cancelled;
    std::optional<std::filesystem::path> path;
};

// Shows a folder chooser over `parent` (may be null). `done` runs exactly once on the main
// thread: with the user's answer, or with Closed when the dialog is destroyed without one, as it
// is when `parent` is destroyed while the dialog is open.
void choose_folder(GtkWindow* parent, const std::string& title, std::function<void(FolderChoice)> done);

}  // namespace vantorelle::framework
