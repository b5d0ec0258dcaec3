/*
 * Checks the menu bar's contents, the mapping from ids to actions and the About data without an
 * application. A helper flattens one submenu into lines of text, so a whole menu can be compared
 * with a list. Conditions are passed straight to the builder, while the About test reads the same
 * environment table as the menu code.
 */
#include "app/menu.h"

#include "core/config.h"

#include <gtest/gtest.h>

namespace vantorelle {
namespace {

using framework::MenuBar;
using framework::MenuItem;
using framework::StandardItem;

// A submenu as lines: "new-task New Task CmdOrCtrl+N", "-" for a separator, "[about]" and so on.
std::vector<std::string> lines(const MenuBar& bar, const std::string& title) {
    // A title that matches no submenu gives an empty list, so a missing menu shows up as a
    // mismatch against the expected lines.
    std::vector<std::string> out;
    for (const auto& submenu : bar.submenus) {
        if (submenu.title != title) continue;
        for (const auto& item : submenu.items) {
            switch (item.kind) {
                case MenuItem::Kind::Separator: out.push_back("-"); break;
                // The text comes from item_text with the bar's About data, which is how [About
                // Vantorelle] gets the product name.
                case MenuItem::Kind::Standard: out.push_back("[" + framework::item_text(item, bar.about) + "]"); break;
                case MenuItem::Kind::Own: {
                    std::string line = item.id + " " + item.text;
                    // Ctrl+ is fixed text and the key is appended, so CmdOrCtrl+N reads as Ctrl+N.
                    if (item.accelerator) line += " Ctrl+" + item.accelerator->key;
                    out.push_back(line);
                    break;
                }
            }
        }
    }
    return out;
}

const framework::AboutMetadata kAbout{"Vantorelle", "1.0.0", "Copyright \u00A9 Merrowfeld", "https://app.example",
                                      "app.example"};

// Two conditions with two states each make four cases. Only File and Help depend on them, so the
// other three menus are compared with fixed lists.
TEST(ProductMenu, EveryCondition) {
    struct Case {
        MenuConditions conditions;
        std::vector<std::string> file, help;
    } cases[] = {
        {{false, std::nullopt},
         {"new-task New Task Ctrl+N", "-", "save Save Ctrl+S", "-", "[Exit]"},
         {"web Vantorelle on the web", "updates Check for Updates\u2026", "-", "[About Vantorelle]"}},
        {{true, std::nullopt},
         {"new-task New Task Ctrl+N", "open-folder Open Folder\u2026 Ctrl+O", "-", "save Save Ctrl+S", "-", "[Exit]"},
         {"web Vantorelle on the web", "updates Check for Updates\u2026", "-", "[About Vantorelle]"}},
        {{false, "1.2.3"},
         {"new-task New Task Ctrl+N", "-", "save Save Ctrl+S", "-", "[Exit]"},
         {"web Vantorelle on the web", "restart-to-update Restart to Update (1.2.3)", "-", "[About Vantorelle]"}},
        {{true, "2.0.0-rc.1+build.7"},
         {"new-task New Task Ctrl+N", "open-folder Open Folder\u2026 Ctrl+O", "-", "save Save Ctrl+S", "-", "[Exit]"},
         {"web Vantorelle on the web", "restart-to-update Restart to Update (2.0.0-rc.1+build.7)", "-", "[About Vantorelle]"}},
    };
    for (const auto& c : cases) {
        auto bar = product_menu(c.conditions, kAbout);
        // Stops here on failure, because the lines below read through bar.
        ASSERT_TRUE(bar) << bar.error();
        std::vector<std::string> titles;
        for (const auto& s : bar->submenus) titles.push_back(s.title);
        EXPECT_EQ(titles, (std::vector<std::string>{"File", "Edit", "View", "Window", "Help"}));
        EXPECT_EQ(lines(*bar, "File"), c.file);
        EXPECT_EQ(lines(*bar, "Edit"), (std::vector<std::string>{"[Undo]", "[Redo]", "-", "[Cut]", "[Copy]", "[Paste]", "[Select All]"}));
        EXPECT_EQ(lines(*bar, "View"), (std::vector<std::string>{"reload Reload Ctrl+R", "-", "[Toggle Full Screen]"}));
        EXPECT_EQ(lines(*bar, "Window"), (std::vector<std::string>{"[Minimize]", "[Maximize]"}));
        EXPECT_EQ(lines(*bar, "Help"), c.help);
        EXPECT_EQ(bar->about, kAbout);
    }
}

TEST(ProductMenu, StandardEditItemsBindNoKeys) {
    auto bar = product_menu({}, kAbout).value();
    // Separators are checked as well as standard items; own items are left out because some of
    // them do bind keys, such as Ctrl+S for Save.
    for (const auto& submenu : bar.submenus)
        for (const auto& item : submenu.items)
            if (item.kind != MenuItem::Kind::Own) {
                EXPECT_FALSE(item.accelerator) << submenu.title;
            }
}

TEST(ProductMenu, EventIds) {
    // The last four ids differ from real ones by capitals, a trailing space, being empty or being
    // cut short, and must do nothing.
    struct Case {
        const char* id;
        MenuAction action;
    } cases[] = {
        {"new-task", MenuAction::EmitCommand}, {"open-folder", MenuAction::EmitCommand}, {"save", MenuAction::EmitCommand},
        {"reload", MenuAction::Reload},        {"web", MenuAction::OpenWeb},             {"updates", MenuAction::CheckForUpdates},
        {"restart-to-update", MenuAction::InstallUpdate},
        {"New-Task", MenuAction::None},        {"save ", MenuAction::None},              {"", MenuAction::None},
        {"restart", MenuAction::None},
    };
    for (const auto& c : cases) EXPECT_EQ(menu_action(c.id), c.action) << c.id;
}

TEST(ProductMenu, AboutNamesTheProductionWebApplication) {
    framework::Context context;
    context.identity.product_name = "Vantorelle";
    context.package.version = "1.0.0";
    context.package.authors = "Merrowfeld";
    auto about = about_metadata(context);
    EXPECT_EQ(about.name, "Vantorelle");
    EXPECT_EQ(about.version, "1.0.0");
    EXPECT_EQ(about.copyright, "Copyright \u00A9 Merrowfeld");
    // The expected origin comes from the same table, so the test still holds when the address
    // there changes.
    const auto& production = load_environments().at("production");
    EXPECT_EQ(about.website, production.web_origin);
    // The label is the host alone, so putting the scheme back in front must give the full origin;
    // a port or path in the table would break this.
    EXPECT_EQ("https://" + about.website_label, about.website);
}

}  // namespace
}  // namespace vantorelle
