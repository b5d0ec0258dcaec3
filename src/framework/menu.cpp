/*
 * Builds and checks menus as plain data, without touching a toolkit. Items come from own_item,
 * standard_item or separator_item, go into a submenu through append_item, and the filled submenu
 * goes into the bar through append_submenu. Failures come back as Err with a readable message, and
 * item_text later picks the label to show.
 */
#include "framework/menu.h"

#include <fmt/format.h>

namespace vantorelle::framework {

namespace {

bool is_key(std::string_view key) {
    if (key.size() == 1) {
        char c = key[0];
        return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    }
    // Two or three characters starting with F: F5 and F24 pass, F25 is out of range and F05 is
    // refused for its leading zero. A lone F was already accepted above as a letter.
    if (key.size() < 2 || key.size() > 3 || key[0] != 'F') return false;
    int n = 0;
    for (char c : key.substr(1)) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + (c - '0');
    }
    return n >= 1 && n <= 24 && key[1] != '0';
}

// The submenu being filled is not in the bar yet, so it is searched as well.
bool id_in_bar(const MenuBar& bar, const Submenu& pending, std::string_view id) {
    auto in = [&](const Submenu& s) {
        for (const auto& item : s.items)
            if (item.kind == MenuItem::Kind::Own && item.id == id) return true;
        return false;
    };
    for (const auto& s : bar.submenus)
        if (in(s)) return true;
    return in(pending);
}

}  // namespace

Result<Accelerator, std::string> parse_accelerator(std::string_view text) {
    Accelerator out;
    std::size_t start = 0;
    // For CmdOrCtrl+Shift+R the first two rounds set control and shift, and the third finds no
    // further plus and takes R as the key. A trailing plus leaves an empty last part, which is_key
    // refuses.
    for (;;) {
        std::size_t plus = text.find('+', start);
        std::string part(text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
        if (plus == std::string_view::npos) {
            // Only the key is put in upper case, so n works like N, but modifier names must match
            // exactly: ctrl+n fails on ctrl.
            for (char& c : part)
                if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
            if (!is_key(part)) return Err{fmt::format("accelerator {}: {} is not a key", text, part)};
            out.key = part;
            return out;
        }
        if (part == "CmdOrCtrl" || part == "CommandOrControl" || part == "Ctrl" || part == "Control")
            out.control = true;
        else if (part == "Shift")
            out.shift = true;
        else if (part == "Alt")
            out.alt = true;
        else
            return Err{fmt::format("accelerator {}: unknown modifier {}", text, part)};
        start = plus + 1;
    }
}

Result<MenuItem, std::string> own_item(std::string id, std::string text, std::optional<std::string_view> accelerator) {
    if (id.empty()) return Err{std::string("a menu item needs an id")};
    if (text.empty()) return Err{fmt::format("the menu item {} has no text", id)};
    MenuItem item;
    item.kind = MenuItem::Kind::Own;
    item.id = std::move(id);
    item.text = std::move(text);
    if (accelerator) item.accelerator = TRY(parse_accelerator(*accelerator));
    return item;
}

MenuItem standard_item(StandardItem standard, std::string text) {
    MenuItem item;
    item.kind = MenuItem::Kind::Standard;
    item.standard = standard;
    item.text = std::move(text);
    return item;
}

// A default MenuItem already has the kind Separator.
MenuItem separator_item() { return MenuItem{}; }

Result<void, std::string> append_item(MenuBar& bar, Submenu& submenu, MenuItem item) {
    // Checked before the push, so a refused item leaves the submenu as it was.
    if (item.kind == MenuItem::Kind::Own && id_in_bar(bar, submenu, item.id))
        return Err{fmt::format("the menu id {} is used twice", item.id)};
    submenu.items.push_back(std::move(item));
    return {};
}

Result<void, std::string> append_submenu(MenuBar& bar, Submenu submenu) {
    if (submenu.title.empty()) return Err{std::string("a submenu needs a title")};
    bar.submenus.push_back(std::move(submenu));
    return {};
}

std::string item_text(const MenuItem& item, const AboutMetadata& about) {
    // A text of its own wins; own items and separators never get a fallback.
    if (!item.text.empty() || item.kind != MenuItem::Kind::Standard) return item.text;
    switch (item.standard) {
        case StandardItem::Quit: return "Quit";
        case StandardItem::Undo: return "Undo";
        case StandardItem::Redo: return "Redo";
        case StandardItem::Cut: return "Cut";
        case StandardItem::Copy: return "Copy";
        case StandardItem::Paste: return "Paste";
        case StandardItem::SelectAll: return "Select All";
        case StandardItem::Fullscreen: return "Toggle Full Screen";
        case StandardItem::Minimize: return "Minimize";
        case StandardItem::Maximize: return "Maximize";
        case StandardItem::About: return about.name.empty() ? "About" : "About " + about.name;
    }
    return {};
}

}  // namespace vantorelle::framework
