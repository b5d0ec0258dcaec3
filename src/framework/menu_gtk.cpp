/*
 * Turns a MenuBar into GTK widgets inside a window and wires their clicks. install builds the
 * whole new bar through render_item, then replaces the previous one along with its accelerator
 * group. Own items call actions.on_item with their id, while standard items go through
 * on_standard, which acts on the window or hands editing to the focused widget. Each connected
 * item owns a heap copy of what its handler needs, so the handlers do not refer back to the
 * MenuBar passed in.
 */
#include "framework/menu_gtk.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace vantorelle::framework {

namespace {

// Heap data of one own item, owned by its signal connection and deleted when that connection goes
// away with the widget.
struct ItemData {
    std::function<void(const std::string&)> on_item;
    std::string id;
};

// Letters are bound by their lower-case key value because GTK treats Shift as a separate modifier:
// N becomes n, and Shift+N is n with the shift mask. Digits pass unchanged, and longer names such
// as F5 are looked up by name.
guint key_value(const std::string& key) {
    if (key.size() == 1) return gdk_unicode_to_keyval(static_cast<guint32>(key[0] >= 'A' && key[0] <= 'Z' ? key[0] - 'A' + 'a' : key[0]));
    return gdk_keyval_from_name(key.c_str());
}

GdkModifierType modifiers(const Accelerator& a) {
    int m = 0;
    if (a.control) m |= GDK_CONTROL_MASK;
    if (a.shift) m |= GDK_SHIFT_MASK;
    if (a.alt) m |= GDK_MOD1_MASK;
    return static_cast<GdkModifierType>(m);
}

// The keys the page itself answers for the editing items: shown, never bound.
std::optional<std::pair<guint, GdkModifierType>> hint_for(StandardItem item) {
    const auto ctrl = GDK_CONTROL_MASK;
    switch (item) {
        case StandardItem::Undo: return std::pair{guint(GDK_KEY_z), ctrl};
        case StandardItem::Redo: return std::pair{guint(GDK_KEY_z), static_cast<GdkModifierType>(ctrl | GDK_SHIFT_MASK)};
        case StandardItem::Cut: return std::pair{guint(GDK_KEY_x), ctrl};
        case StandardItem::Copy: return std::pair{guint(GDK_KEY_c), ctrl};
        case StandardItem::Paste: return std::pair{guint(GDK_KEY_v), ctrl};
        case StandardItem::SelectAll: return std::pair{guint(GDK_KEY_a), ctrl};
        default: return std::nullopt;
    }
}

// Acts on whatever has the focus: a web view runs the WebKit command, another editable widget uses
// the GTK clipboard and selection calls, and anything else, or no focus, leaves the click without
// effect. Undo and redo do nothing in a plain GTK editable.
void run_editing(GtkWindow* window, StandardItem item) {
    GtkWidget* focus = gtk_window_get_focus(window);
    if (focus && WEBKIT_IS_WEB_VIEW(focus)) {
        const char* command = nullptr;
        switch (item) {
            case StandardItem::Undo: command = WEBKIT_EDITING_COMMAND_UNDO; break;
            case StandardItem::Redo: command = WEBKIT_EDITING_COMMAND_REDO; break;
            case StandardItem::Cut: command = WEBKIT_EDITING_COMMAND_CUT; break;
            case StandardItem::Copy: command = WEBKIT_EDITING_COMMAND_COPY; break;
            case StandardItem::Paste: command = WEBKIT_EDITING_COMMAND_PASTE; break;
            case StandardItem::SelectAll: command = WEBKIT_EDITING_COMMAND_SELECT_ALL; break;
            default: return;
        }
        webkit_web_view_execute_editing_command(WEBKIT_WEB_VIEW(focus), command);
        return;
    }
    if (focus && GTK_IS_EDITABLE(focus)) {
        GtkEditable* editable = GTK_EDITABLE(focus);
        switch (item) {
            case StandardItem::Cut: gtk_editable_cut_clipboard(editable); break;
            case StandardItem::Copy: gtk_editable_copy_clipboard(editable); break;
            case StandardItem::Paste: gtk_editable_paste_clipboard(editable); break;
            // An end of -1 means up to the last character.
            case StandardItem::SelectAll: gtk_editable_select_region(editable, 0, -1); break;
            default: break;
        }
    }
}

void show_about(GtkWindow* window, const AboutMetadata& about) {
    // One about box per window, brought forward when asked for again.
    if (auto* open = static_cast<GtkWindow*>(g_object_get_data(G_OBJECT(window), "vantorelle-about"))) {
        gtk_window_present(open);
        return;
    }
    GtkWidget* dialog = gtk_about_dialog_new();
    GtkAboutDialog* box = GTK_ABOUT_DIALOG(dialog);
    gtk_about_dialog_set_program_name(box, about.name.c_str());
    gtk_about_dialog_set_version(box, about.version.c_str());
    if (!about.copyright.empty()) gtk_about_dialog_set_copyright(box, about.copyright.c_str());
    if (!about.website.empty()) gtk_about_dialog_set_website(box, about.website.c_str());
    if (!about.website_label.empty()) gtk_about_dialog_set_website_label(box, about.website_label.c_str());
    gtk_about_dialog_set_logo_icon_name(box, nullptr);
    gtk_window_set_transient_for(GTK_WINDOW(dialog), window);
    gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
    // Stored as a plain pointer without a reference; the destroy handler below clears it, or the
    // next request would present a freed dialog.
    g_object_set_data(G_OBJECT(window), "vantorelle-about", dialog);
    // The dialog is shown without a blocking run, so its close button only emits this response and
    // the handler has to destroy it.
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint, gpointer) { gtk_widget_destroy(GTK_WIDGET(d)); }), nullptr);
    g_signal_connect(dialog, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer w) {
        g_object_set_data(G_OBJECT(w), "vantorelle-about", nullptr);
    }), window);
    gtk_widget_show(dialog);
}

// The about texts and the quit callback are copied, while the window is only borrowed and has to
// outlive the menu item.
struct StandardData {
    GtkWindow* window;
    StandardItem item;
    AboutMetadata about;
    std::function<void()> quit;
};

void on_standard(GtkMenuItem*, gpointer data) {
    auto* d = static_cast<StandardData*>(data);
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(d->window));
    // Before the window is realized there is no GdkWindow; a state of 0 then makes both toggles
    // choose the on direction.
    const GdkWindowState state = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
    switch (d->item) {
        case StandardItem::Quit:
            if (d->quit) d->quit();
            break;
        case StandardItem::Fullscreen:
            if (state & GDK_WINDOW_STATE_FULLSCREEN)
                gtk_window_unfullscreen(d->window);
            else
                gtk_window_fullscreen(d->window);
            break;
        case StandardItem::Minimize: gtk_window_iconify(d->window); break;
        case StandardItem::Maximize:
            if (state & GDK_WINDOW_STATE_MAXIMIZED)
                gtk_window_unmaximize(d->window);
            else
                gtk_window_maximize(d->window);
            break;
        case StandardItem::About: show_about(d->window, d->about); break;
        // The six editing items end up here.
        default: run_editing(d->window, d->item); break;
    }
}

GtkWidget* render_item(const MenuItem& item, const AboutMetadata& about, GtkWindow* window, GtkAccelGroup* accels,
                       const MenuActions& actions) {
    if (item.kind == MenuItem::Kind::Separator) return gtk_separator_menu_item_new();
    GtkWidget* widget = gtk_menu_item_new_with_label(item_text(item, about).c_str());
    gtk_widget_set_sensitive(widget, item.enabled);
    GtkAccelLabel* label = GTK_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(widget)));
    if (item.kind == MenuItem::Kind::Own) {
        auto* data = new ItemData{actions.on_item, item.id};
        g_signal_connect_data(widget, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer d) {
            auto* item_data = static_cast<ItemData*>(d);
            if (item_data->on_item) item_data->on_item(item_data->id);
        }), data, [](gpointer d, GClosure*) { delete static_cast<ItemData*>(d); }, GConnectFlags(0));
        if (item.accelerator) {
            const guint key = key_value(item.accelerator->key);
            // A key name that GDK does not know gives the void symbol; the item then appears
            // without a shortcut.
            if (key != 0 && key != GDK_KEY_VoidSymbol)
                gtk_widget_add_accelerator(widget, "activate", accels, key, modifiers(*item.accelerator), GTK_ACCEL_VISIBLE);
        }
        return widget;
    }
    // Only the label's drawn text changes here; nothing enters the accelerator group, so the
    // keystroke still goes to the page.
    if (auto hint = hint_for(item.standard)) gtk_accel_label_set_accel(label, hint->first, hint->second);
    auto* data = new StandardData{window, item.standard, about, actions.quit};
    g_signal_connect_data(widget, "activate", G_CALLBACK(on_standard), data,
                          [](gpointer d, GClosure*) { delete static_cast<StandardData*>(d); }, GConnectFlags(0));
    return widget;
}

}  // namespace

WindowMenu::~WindowMenu() {
    // Releases the reference from gtk_accel_group_new; the bar itself belongs to its container.
    if (m_accels) g_object_unref(m_accels);
}

void WindowMenu::install(const MenuBar& bar, const MenuActions& actions) {
    GtkAccelGroup* accels = gtk_accel_group_new();
    GtkWidget* widget = gtk_menu_bar_new();
    for (const auto& submenu : bar.submenus) {
        GtkWidget* top = gtk_menu_item_new_with_label(submenu.title.c_str());
        GtkWidget* menu = gtk_menu_new();
        gtk_menu_set_accel_group(GTK_MENU(menu), accels);
        for (const auto& item : submenu.items)
            gtk_menu_shell_append(GTK_MENU_SHELL(menu), render_item(item, bar.about, m_window, accels, actions));
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
        gtk_menu_shell_append(GTK_MENU_SHELL(widget), top);
    }
    // Swap: the previous bar and its accelerators go together.
    if (m_bar) gtk_widget_destroy(m_bar);
    if (m_accels) {
        // The window holds its own reference to the group, so without the removal the old
        // shortcuts would stay active after the unref.
        gtk_window_remove_accel_group(m_window, m_accels);
        g_object_unref(m_accels);
    }
    m_bar = widget;
    m_accels = accels;
    gtk_window_add_accel_group(m_window, m_accels);
    // Packing sinks the new bar's floating reference, so the box owns it and m_bar is a borrowed
    // pointer.
    gtk_box_pack_start(GTK_BOX(m_slot), m_bar, FALSE, FALSE, 0);
    // GTK 3 widgets start hidden, so the bar and its items need this to appear.
    gtk_widget_show_all(m_bar);
}

}  // namespace vantorelle::framework
