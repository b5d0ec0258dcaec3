#pragma once
// The GTK form of a menu bar (menu.h), placed at the top of a window. Own items report their
// id; their accelerators go into an accelerator group of the window, which GTK consults before
// the focused web view sees a key. Standard items act on the window and its focused widget
// (the web view's editing commands) and show their usual keys as hints only, binding nothing.

#include "framework/menu.h"

#include <functional>
#include <string>

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;
typedef struct _GtkAccelGroup GtkAccelGroup;

namespace vantorelle::framework {

struct MenuActions {
    std::function<void(const std::string& id)> on_item;  // a click on an own item, or its accelerator
    std::function<void()> quit;
};

// The bar of one window: its widgets in `slot` (a box at the top of the window) and its
// accelerator group. Main thread only.
class WindowMenu {
public:
    WindowMenu(GtkWindow* window, GtkWidget* slot) : m_window(window), m_slot(slot) {}
    ~WindowMenu();
    WindowMenu(const WindowMenu&) = delete;
    WindowMenu& operator=(const WindowMenu&) = delete;

    // Replaces the window's bar (and its accelerators) with the widgets of `bar`.
    void install(const MenuBar& bar, const MenuActions& actions);

    GtkWidget* bar_widget() const { return m_bar; }

private:
    GtkWindow* m_window;
    GtkWidget* m_slot;
    GtkWidget* m_bar = nullptr;
    GtkAccelGroup* m_accels = nullptr;
};

}  // namespace vantorelle::framework
