#pragma once
// The product's menu bar: File, Edit, View, Window and Help, built from the menu model of the
// framework, and what a click on one of its own items does.

#include "base/result.h"
#include "framework/application.h"
#include "framework/menu.h"

#include <optional>
#include <string>

namespace vantorelle {

inline constexpr std::string_view kMenuCommandEvent = "vantorelle://menu-command";
inline constexpr std::string_view kMenuTarget = "vantorelle_desktop_lib::menu";

// What the bar shows depends on.
struct MenuConditions {
    bool open_folder = false;                    // the state exists and local runs are on
    std::optional<std::string> pending_update;   // the pending release's version
};

// The bar for the given conditions; all or nothing.
Result<framework::MenuBar, std::string> product_menu(const MenuConditions& conditions, const framework::AboutMetadata& about);

// The About box: name, version, copyright and the production web application.
framework::AboutMetadata about_metadata(const framework::Context& context);

// The bar for the application as it is now (without Open Folder… before setup).
Result<framework::MenuBar, std::string> build_menu(framework::Application& app);

// Builds the bar and installs it as the application's menu, on the main thread (marshalled
// there from other threads). A bar that cannot be built keeps the installed one and logs
// "menu: {}".
void rebuild_menu(framework::Application& app);

// What a click on an item does, by its id (exact, case-sensitive).
enum class MenuAction { None, EmitCommand, Reload, OpenWeb, CheckForUpdates, InstallUpdate };
MenuAction menu_action(std::string_view id);

// A click on an item with an id.
void on_menu_event(framework::Application& app, const std::string& id);

}  // namespace vantorelle
