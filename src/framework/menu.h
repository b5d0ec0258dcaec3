#pragma once
// Menus as data: a menu bar is a list of submenus, each a list of items. Own items carry an id
// (a click is reported with it) and may carry an accelerator, which the window catches; standard
// items are the framework's predefined ones (clipboard, undo, window size, quit, about), which
// act by themselves and bind no keys, so their keys keep reaching the page.
//
// Bars are built item by item with Result-returning steps; the first failure ends the build, so
// a bar is either whole or not built at all.

#include "base/result.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantorelle::framework {

enum class StandardItem { Quit, Undo, Redo, Cut, Copy, Paste, SelectAll, Fullscreen, Minimize, Maximize, About };

// "CmdOrCtrl+N", "CmdOrCtrl+Shift+R", "Alt+F4": modifiers, then one key (a letter, a digit or
// a function key F1 to F24), joined by "+". CmdOrCtrl (or Ctrl) is the Control key here.
struct Accelerator {
    bool control = false;
    bool shift = false;
    bool alt = false;
    std::string key;  // "N", "5", "F5": letters in upper case
    bool operator==(const Accelerator&) const = default;
};
Result<Accelerator, std::string> parse_accelerator(std::string_view text);

// What the standard about item shows.
struct AboutMetadata {
    std::string name;
    std::string version;
    std::string copyright;
    std::string website;
    std::string website_label;
    bool operator==(const AboutMetadata&) const = default;
};

struct MenuItem {
    enum class Kind { Own, Standard, Separator };
    Kind kind = Kind::Separator;
    std::string id;    // own items
    std::string text;  // own items; a standard item's own text when not empty
    std::optional<Accelerator> accelerator;
    StandardItem standard = StandardItem::Quit;
    bool enabled = true;
    bool operator==(const MenuItem&) const = default;
};

struct Submenu {
    std::string title;
    std::vector<MenuItem> items;
    bool operator==(const Submenu&) const = default;
};

struct MenuBar {
    std::vector<Submenu> submenus;
    AboutMetadata about;
    bool operator==(const MenuBar&) const = default;
};

// An own item; fails on an empty id or text or an accelerator that does not parse.
Result<MenuItem, std::string> own_item(std::string id, std::string text, std::optional<std::string_view> accelerator = {});
MenuItem standard_item(StandardItem item, std::string text = {});
MenuItem separator_item();

// Appends an item to a submenu; fails when an own item's id is already in the bar.
Result<void, std::string> append_item(MenuBar& bar, Submenu& submenu, MenuItem item);
// Appends a finished submenu; fails on an empty title.
Result<void, std::string> append_submenu(MenuBar& bar, Submenu submenu);

// The text an item shows: its own text, or the standard item's ("About Vantorelle" for About).
std::string item_text(const MenuItem& item, const AboutMetadata& about);

}  // namespace vantorelle::framework
