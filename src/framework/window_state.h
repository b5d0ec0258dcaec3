#pragma once
// Remembers each window's size, position and modes between runs, keyed by window label, in
// ".window-state.json" in the config folder. Size and position are those of the normal
// (unmaximised, windowed) state, so a maximised window restores to where it came from.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <gtk/gtk.h>

#include "base/json.h"

namespace vantorelle::framework {

struct WindowState {
    int width = 0;
    int height = 0;
    int x = 0;
    int y = 0;
    bool has_position = false;
    bool maximized = false;
    bool visible = true;
    bool decorated = true;
    bool fullscreen = false;
};

class WindowStateStore {
public:
    static constexpr const char* file_name = ".window-state.json";

    // Reads the saved states; a missing or unreadable file simply means none are saved.
    explicit WindowStateStore(std::filesystem::path config_dir);
    // Main thread only: disconnects from every tracked window.
    ~WindowStateStore();
    WindowStateStore(const WindowStateStore&) = delete;
    WindowStateStore& operator=(const WindowStateStore&) = delete;

    std::optional<WindowState> saved(const std::string& label) const;

    // Applies the saved state to a window that is not shown yet; false when nothing is saved.
    // Whether to show the window (the saved `visible`) is left to the caller.
    bool restore(GtkWindow* window, const std::string& label);

    // Follows the window's changes and saves them: shortly after moves and resizes settle, and at
    // once on close. Tracking ends when the window is destroyed.
    void track(GtkWindow* window, const std::string& label);

    // Writes every known state now.
    void save();

    // The file's JSON form, for loading and saving.
    static json to_json(const std::map<std::string, WindowState>& states);
    static std::map<std::string, WindowState> from_json(const json& value);

private:
    struct Tracker;

    void capture(Tracker& tracker, bool include_visibility);
    void schedule_save(Tracker& tracker);
    void untrack(GtkWindow* window);
    static gboolean on_configure(GtkWidget* widget, GdkEvent* event, gpointer tracker);
    static gboolean on_window_state(GtkWidget* widget, GdkEventWindowState* event, gpointer tracker);
    static gboolean on_delete(GtkWidget* widget, GdkEvent* event, gpointer tracker);
    static void on_destroy(GtkWidget* widget, gpointer tracker);
    static gboolean on_settled(gpointer tracker);

    std::filesystem::path m_config_dir;
    std::map<std::string, WindowState> m_states;
    std::map<GtkWindow*, std::unique_ptr<Tracker>> m_trackers;
};

}  // namespace vantorelle::framework
