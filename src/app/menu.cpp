/*
 * Builds the menu bar from a few conditions and turns clicks on its items into actions. The
 * conditions come from the current configuration and the pending update, so the bar must be
 * rebuilt to show a change in either. Rebuilding happens on the main thread, and a bar is
 * installed only once it is complete. A click arrives with an item id, which is mapped to an
 * action and then sent to the page, the web view, the browser or the update tasks.
 */
#include "app/menu.h"

#include "app/app_state.h"
#include "app/main_window.h"
#include "app/updates.h"
#include "base/log.h"
#include "base/url.h"
#include "framework/async_runtime.h"
#include "framework/main_thread.h"
#include "framework/opener.h"
#include "updates/pending_update.h"

#include <fmt/format.h>
#include <webkit2/webkit2.h>

namespace vantorelle {

namespace {

using framework::MenuBar;
using framework::StandardItem;
using framework::Submenu;

// The product's web application in production, whatever environment runs.
std::string production_web_origin() {
    const auto& table = load_environments();
    auto it = table.find(environment_name(Environment::Production));
    // Without a production entry the origin is empty, and about_metadata passes that on as the
    // website.
    return it == table.end() ? std::string() : it->second.web_origin;
}

}  // namespace

// Each TRY returns at the first failure, and bar is local, so a caller gets a full bar or an
// error. The ids given here must match those in menu_action, or a click does nothing.
Result<MenuBar, std::string> product_menu(const MenuConditions& conditions, const framework::AboutMetadata& about) {
    using framework::append_item;
    using framework::own_item;
    using framework::separator_item;
    using framework::standard_item;
    MenuBar bar;
    bar.about = about;

    Submenu file{"File", {}};
    TRY_VOID(append_item(bar, file, TRY(own_item("new-task", "New Task", "CmdOrCtrl+N"))));
    if (conditions.open_folder) TRY_VOID(append_item(bar, file, TRY(own_item("open-folder", "Open Folder\u2026", "CmdOrCtrl+O"))));
    TRY_VOID(append_item(bar, file, separator_item()));
    TRY_VOID(append_item(bar, file, TRY(own_item("save", "Save", "CmdOrCtrl+S"))));
    TRY_VOID(append_item(bar, file, separator_item()));
    TRY_VOID(append_item(bar, file, standard_item(StandardItem::Quit, "Exit")));

    Submenu edit{"Edit", {}};
    for (auto item : {StandardItem::Undo, StandardItem::Redo}) TRY_VOID(append_item(bar, edit, standard_item(item)));
    TRY_VOID(append_item(bar, edit, separator_item()));
    for (auto item : {StandardItem::Cut, StandardItem::Copy, StandardItem::Paste, StandardItem::SelectAll})
        TRY_VOID(append_item(bar, edit, standard_item(item)));

    Submenu view{"View", {}};
    TRY_VOID(append_item(bar, view, TRY(own_item("reload", "Reload", "CmdOrCtrl+R"))));
    TRY_VOID(append_item(bar, view, separator_item()));
    TRY_VOID(append_item(bar, view, standard_item(StandardItem::Fullscreen)));

    Submenu window{"Window", {}};
    TRY_VOID(append_item(bar, window, standard_item(StandardItem::Minimize)));
    TRY_VOID(append_item(bar, window, standard_item(StandardItem::Maximize)));

    Submenu help{"Help", {}};
    TRY_VOID(append_item(bar, help, TRY(own_item("web", "Vantorelle on the web"))));
    // One position holds either item: a pending 1.2.3 gives Restart to Update (1.2.3) with its own
    // id, so a click installs instead of checking.
    if (conditions.pending_update)
        TRY_VOID(append_item(bar, help, TRY(own_item("restart-to-update", fmt::format("Restart to Update ({})", *conditions.pending_update)))));
    else
        TRY_VOID(append_item(bar, help, TRY(own_item("updates", "Check for Updates\u2026"))));
    TRY_VOID(append_item(bar, help, separator_item()));
    TRY_VOID(append_item(bar, help, standard_item(StandardItem::About)));

    // The list copies the submenus, so they must be filled before this point; its order is the
    // order in the bar.
    for (auto& submenu : {file, edit, view, window, help}) TRY_VOID(framework::append_submenu(bar, submenu));
    return bar;
}

framework::AboutMetadata about_metadata(const framework::Context& context) {
    framework::AboutMetadata about;
    about.name = context.identity.product_name;
    about.version = context.package.version;
    about.copyright = fmt::format("Copyright \u00A9 {}", context.package.authors);
    about.website = production_web_origin();
    auto parsed = parse_url(about.website);
    // The label is the host without its scheme, such as app.example; text that does not parse is
    // used whole.
    about.website_label = parsed ? parsed->host : about.website;
    return about;
}

Result<MenuBar, std::string> build_menu(framework::Application& app) {
    MenuConditions conditions;
    // The first bar is built before setup has registered the state: no Open Folder… yet.
    if (app_state_registered()) conditions.open_folder = current_config(app_state()).local_runs.has_value();
    conditions.pending_update = pending_update_version();
    return product_menu(conditions, about_metadata(app.context()));
}

void rebuild_menu(framework::Application& app) {
    // Building happens inside the task, so a posted rebuild reads the conditions when it runs, not
    // when it was asked for. It keeps a reference to app, which must still exist by then.
    auto rebuild = [&app] {
        auto bar = build_menu(app);
        if (!bar) {
            log_error(kMenuTarget, "menu: {}", bar.error());
            return;
        }
        app.set_menu(std::move(bar).value());
    };
    // On the main thread the rebuild has finished when this returns; elsewhere it is only queued,
    // and the result of posting is ignored.
    if (framework::MainThread::is_current()) return rebuild();
    (void)framework::MainThread::post(rebuild);
}

MenuAction menu_action(std::string_view id) {
    if (id == "new-task" || id == "open-folder" || id == "save") return MenuAction::EmitCommand;
    if (id == "reload") return MenuAction::Reload;
    if (id == "web") return MenuAction::OpenWeb;
    if (id == "updates") return MenuAction::CheckForUpdates;
    if (id == "restart-to-update") return MenuAction::InstallUpdate;
    return MenuAction::None;
}

void on_menu_event(framework::Application& app, const std::string& id) {
    switch (menu_action(id)) {
        // The id is itself the payload, so the page must know the names new-task, open-folder and
        // save.
        case MenuAction::EmitCommand: app.emit(kMenuCommandEvent, ordered_json(id)); return;
        case MenuAction::Reload:
            if (auto* window = app.window(kMainWindowLabel)) webkit_web_view_reload(window->web_view());
            return;
        case MenuAction::OpenWeb: (void)framework::Opener().open_url(about_metadata(app.context()).website); return;
        // The update work runs in tasks, so the handler never waits on the network.
        case MenuAction::CheckForUpdates: start_update_check(app, UpdateCheck::Manual); return;
        case MenuAction::InstallUpdate: start_update_install(app); return;
        case MenuAction::None: return;
    }
}

}  // namespace vantorelle
