/*
 * Keeps a map of window states by label in memory and mirrors it to a JSON file. The constructor
 * fills the map, `restore` applies an entry to a window, and `track` connects GTK signal handlers
 * that update it. Those handlers first copy the window's geometry and modes into the map through
 * `capture`, then either restart a timer that writes the file or, on close, write it at once. Each
 * handler and timer holds a raw pointer to a heap-allocated `Tracker`, so both must be gone before
 * that tracker is freed.
 */
#include "framework/window_state.h"

#include <fstream>
#include <iterator>
#include <sstream>

#include "base/log.h"
#include "platform/paths.h"
#include "base/atomic_write.h"

namespace vantorelle::framework {

namespace {

constexpr const char* log_target = "vantorelle::window_state";
constexpr const char* temp_name = ".window-state.json.tmp";
// Each new event restarts this wait, so a drag with events at 0, 300 and 600 ms causes one write,
// at about 1100 ms.
constexpr unsigned settle_ms = 500;
constexpr int max_dimension = 100000;  // anything larger is a corrupt record, not a window

// Both sides must lie in 1 to 100000. The 0 x 0 of a fresh `WindowState` fails, which is how
// `capture` recognises an entry with no size yet.
bool plausible_size(const WindowState& state) {
    return state.width > 0 && state.height > 0 && state.width <= max_dimension && state.height <= max_dimension;
}

// True when a window at (x, y) would be at least partly on some monitor.
bool position_on_screen(GtkWindow* window, int x, int y, int width, int height) {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
    if (display == nullptr) return false;
    const int monitors = gdk_display_get_n_monitors(display);
    // An empty rectangle intersects nothing, so sides are raised to at least 1. With a monitor at
    // 0,0 of 1920 x 1080, an 800-wide window at x = -100 still overlaps by 700 pixels, while one
    // at x = 1920 only touches the edge and does not count.
    GdkRectangle placed{x, y, width > 0 ? width : 1, height > 0 ? height : 1};
    for (int i = 0; i < monitors; ++i) {
        GdkMonitor* monitor = gdk_display_get_monitor(display, i);
        if (monitor == nullptr) continue;
        GdkRectangle area;
        gdk_monitor_get_geometry(monitor, &area);
        if (gdk_rectangle_intersect(&placed, &area, nullptr)) return true;
    }
    return false;
}

}  // namespace

// One per tracked window, owned by `m_trackers`. A `settle_source` of 0 means no write is waiting,
// and the two mode flags hold the latest known modes, which `capture` relies on to tell normal
// geometry from maximised or fullscreen geometry.
struct WindowStateStore::Tracker {
    WindowStateStore* store = nullptr;
    GtkWindow* window = nullptr;
    std::string label;
    std::vector<gulong> handlers;
    guint settle_source = 0;
    bool maximized = false;
    bool fullscreen = false;
};

json WindowStateStore::to_json(const std::map<std::string, WindowState>& states) {
    json out = json::object();
    for (const auto& [label, state] : states) {
        json entry = {
            {"width", state.width},         {"height", state.height},       {"maximized", state.maximized},
            {"visible", state.visible},     {"decorated", state.decorated}, {"fullscreen", state.fullscreen},
        };
        // An unknown position is left out rather than written as 0,0, so reading the file back
        // gives `has_position` false again.
        if (state.has_position) {
            entry["x"] = state.x;
            entry["y"] = state.y;
        }
        out[label] = std::move(entry);
    }
    return out;
}

// Bad entries are dropped one at a time, so one damaged window record does not cost the others
// theirs. Width and height are required; a missing or mistyped flag keeps its default from
// `WindowState`.
std::map<std::string, WindowState> WindowStateStore::from_json(const json& value) {
    std::map<std::string, WindowState> states;
    if (!value.is_object()) return states;
    for (const auto& item : value.items()) {
        const json& entry = item.value();
        if (!entry.is_object()) continue;
        auto int_field = [&](const char* name, int& out) {
            auto found = entry.find(name);
            if (found == entry.end() || !found->is_number_integer()) return false;
            // The range is checked in 64 bits before narrowing: 4294968096 would otherwise
            // typically become 800 as an int and pass. Negative values pass here because x and y
            // may be left of or above the origin; `plausible_size` rejects them for sizes.
            auto number = found->get<std::int64_t>();
            if (number < -max_dimension || number > max_dimension) return false;
            out = static_cast<int>(number);
            return true;
        };
        auto bool_field = [&](const char* name, bool& out) {
            auto found = entry.find(name);
            if (found != entry.end() && found->is_boolean()) out = found->get<bool>();
        };
        WindowState state;
        if (!int_field("width", state.width) || !int_field("height", state.height) || !plausible_size(state)) continue;
        // A position counts only when both coordinates are valid. With a good x and a bad y, x is
        // stored but `has_position` stays false, so `restore` ignores it.
        state.has_position = int_field("x", state.x) && int_field("y", state.y);
        bool_field("maximized", state.maximized);
        bool_field("visible", state.visible);
        bool_field("decorated", state.decorated);
        bool_field("fullscreen", state.fullscreen);
        states[item.key()] = state;
    }
    return states;
}

WindowStateStore::WindowStateStore(std::filesystem::path config_dir) : m_config_dir(std::move(config_dir)) {
    std::ifstream in(m_config_dir / file_name, std::ios::binary);
    if (!in) return;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    m_states = from_json(parse_json(text));
}

WindowStateStore::~WindowStateStore() {
    // The windows may outlive the store, so timers and handlers that would call back into freed
    // trackers are removed here.
    for (auto& [window, tracker] : m_trackers) {
        if (tracker->settle_source != 0) g_source_remove(tracker->settle_source);
        for (gulong id : tracker->handlers) g_signal_handler_disconnect(window, id);
    }
}

std::optional<WindowState> WindowStateStore::saved(const std::string& label) const {
    auto found = m_states.find(label);
    if (found == m_states.end()) return std::nullopt;
    return found->second;
}

bool WindowStateStore::restore(GtkWindow* window, const std::string& label) {
    auto state = saved(label);
    if (!state) return false;
    // The default size takes effect when the window is first shown; one that is already realized
    // needs the explicit resize as well.
    gtk_window_set_default_size(window, state->width, state->height);
    if (gtk_widget_get_realized(GTK_WIDGET(window))) gtk_window_resize(window, state->width, state->height);
    // A position saved on a monitor that has since been unplugged is skipped, leaving placement to
    // the window manager.
    if (state->has_position && position_on_screen(window, state->x, state->y, state->width, state->height))
        gtk_window_move(window, state->x, state->y);
    gtk_window_set_decorated(window, state->decorated);
    if (state->maximized) gtk_window_maximize(window);
    if (state->fullscreen) gtk_window_fullscreen(window);
    return true;
}

void WindowStateStore::track(GtkWindow* window, const std::string& label) {
    // A second call for the same window does nothing, even with a different label, so handlers are
    // not connected twice.
    if (m_trackers.count(window) != 0) return;
    auto tracker = std::make_unique<Tracker>();
    tracker->store = this;
    tracker->window = window;
    tracker->label = label;
    // Starts from the saved modes, because a configure event may arrive before the first
    // window-state event. With both flags false, a window restored as maximised would have its
    // full-screen-sized geometry recorded as its normal size.
    if (auto state = saved(label)) {
        tracker->maximized = state->maximized;
        tracker->fullscreen = state->fullscreen;
    }
    // Moving the `unique_ptr` into the map does not move the `Tracker` itself, so this pointer
    // stays valid for the handlers until the map entry is erased.
    Tracker* raw = tracker.get();
    tracker->handlers = {
        g_signal_connect(window, "configure-event", G_CALLBACK(&on_configure), raw),
        g_signal_connect(window, "window-state-event", G_CALLBACK(&on_window_state), raw),
        g_signal_connect(window, "delete-event", G_CALLBACK(&on_delete), raw),
        g_signal_connect(window, "destroy", G_CALLBACK(&on_destroy), raw),
    };
    m_trackers.emplace(window, std::move(tracker));
}

void WindowStateStore::capture(Tracker& tracker, bool include_visibility) {
    // Creates a default entry for a label not seen before; for a known label, fields not
    // overwritten below keep their earlier values.
    WindowState& state = m_states[tracker.label];
    GtkWindow* window = tracker.window;
    // Size and position only count in the normal state; maximised or fullscreen geometry would
    // otherwise become the size to return to.
    if (!tracker.maximized && !tracker.fullscreen) {
        int width = 0, height = 0;
        gtk_window_get_size(window, &width, &height);
        if (width > 0 && height > 0) {
            state.width = width;
            state.height = height;
        }
        // Before the window is realized it has no meaningful place on screen, so any earlier
        // position is kept.
        if (gtk_widget_get_realized(GTK_WIDGET(window))) {
            gtk_window_get_position(window, &state.x, &state.y);
            state.has_position = true;
        }
    }
    if (!plausible_size(state)) {
        // First capture of a window seen only maximised: keep its default size.
        gtk_window_get_default_size(window, &state.width, &state.height);
        // GTK reports -1 for a default size that was not set, which fails the check and leads to
        // 800 x 600.
        if (!plausible_size(state)) {
            state.width = 800;
            state.height = 600;
        }
    }
    state.maximized = tracker.maximized;
    state.fullscreen = tracker.fullscreen;
    state.decorated = gtk_window_get_decorated(window);
    if (include_visibility) state.visible = gtk_widget_get_visible(GTK_WIDGET(window));
}

void WindowStateStore::schedule_save(Tracker& tracker) {
    if (tracker.settle_source != 0) g_source_remove(tracker.settle_source);
    tracker.settle_source = g_timeout_add(settle_ms, &on_settled, &tracker);
}

// Writes the whole map, including labels loaded from the file whose windows were not opened in
// this run. A failure is only logged; the states stay in memory for the next save.
void WindowStateStore::save() {
    auto made = platform::ensure_private_dir(m_config_dir);
    if (!made.ok()) {
        log_warn(log_target, "cannot save window state: {}", made.error());
        return;
    }
    auto written = atomic_write(m_config_dir / file_name, dump_json(to_json(m_states), 2), temp_name);
    if (!written.ok()) log_warn(log_target, "cannot save window state: {}", written.error());
}

void WindowStateStore::untrack(GtkWindow* window) {
    auto found = m_trackers.find(window);
    if (found == m_trackers.end()) return;
    Tracker& tracker = *found->second;
    if (tracker.settle_source != 0) g_source_remove(tracker.settle_source);
    // Disconnecting must come before the erase, which frees the data the handlers point to.
    for (gulong id : tracker.handlers) g_signal_handler_disconnect(window, id);
    m_trackers.erase(found);
}

gboolean WindowStateStore::on_configure(GtkWidget*, GdkEvent*, gpointer data) {
    auto* tracker = static_cast<Tracker*>(data);
    // Read the geometry now, while the window is on screen; only the write waits to settle.
    tracker->store->capture(*tracker, /*include_visibility=*/true);
    tracker->store->schedule_save(*tracker);
    return FALSE;
}

gboolean WindowStateStore::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    auto* tracker = static_cast<Tracker*>(data);
    // The flags must be updated before `capture`, which uses them to decide whether the current
    // geometry may be stored.
    tracker->maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    tracker->fullscreen = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    tracker->store->capture(*tracker, /*include_visibility=*/true);
    tracker->store->schedule_save(*tracker);
    return FALSE;
}

gboolean WindowStateStore::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* tracker = static_cast<Tracker*>(data);
    if (tracker->settle_source != 0) g_source_remove(tracker->settle_source);
    // Cleared so that the destroy handler does not see a pending write and save a second time,
    // unless a later event starts a new timer.
    tracker->settle_source = 0;
    tracker->store->capture(*tracker, /*include_visibility=*/true);
    tracker->store->save();
    return FALSE;  // let the close go on
}

void WindowStateStore::on_destroy(GtkWidget*, gpointer data) {
    auto* tracker = static_cast<Tracker*>(data);
    WindowStateStore* store = tracker->store;
    // The window is going away and its geometry is no longer meaningful; what it recorded while
    // on screen is written now if the settle timer had not written it yet.
    const bool pending = tracker->settle_source != 0;
    // The store pointer and the pending flag are copied out first, since the tracker cannot be
    // read after this call.
    store->untrack(tracker->window);  // frees `tracker`
    if (pending) store->save();
}

gboolean WindowStateStore::on_settled(gpointer data) {
    auto* tracker = static_cast<Tracker*>(data);
    // Returning `G_SOURCE_REMOVE` ends this source, so its id must be forgotten; a stale id would
    // later be passed to `g_source_remove` or be taken for a pending write.
    tracker->settle_source = 0;
    tracker->store->save();
    return G_SOURCE_REMOVE;
}

}  // namespace vantorelle::framework
