/*
 * Checks the menu model without creating widgets: accelerator strings are parsed, items and
 * submenus are joined into a bar, and standard items are turned into their texts. Inputs that must
 * be refused stand beside those that must be accepted.
 */
#include "framework/menu.h"

#include <gtest/gtest.h>

namespace vantorelle::framework {
namespace {

TEST(MenuModel, Accelerators) {
    struct Case {
        const char* text;
        // An empty optional marks a text the parser must refuse; the flags before the key are, in
        // order, CmdOrCtrl or Ctrl, Shift and Alt.
        std::optional<Accelerator> parsed;
    } cases[] = {
        {"CmdOrCtrl+N", Accelerator{true, false, false, "N"}},
        {"CmdOrCtrl+o", Accelerator{true, false, false, "O"}},
        {"Ctrl+Shift+R", Accelerator{true, true, false, "R"}},
        {"Alt+F4", Accelerator{false, false, true, "F4"}},
        {"F11", Accelerator{false, false, false, "F11"}},
        {"CmdOrCtrl+5", Accelerator{true, false, false, "5"}},
        {"CmdOrCtrl+", std::nullopt},
        {"Hyper+N", std::nullopt},
        {"CmdOrCtrl+NN", std::nullopt},
        {"F25", std::nullopt},
        {"F0", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto a = parse_accelerator(c.text);
        // Ends the test on a mismatch, so the dereference below only meets a parsed value.
        ASSERT_EQ(a.ok(), c.parsed.has_value()) << c.text;
        if (c.parsed) {
            EXPECT_EQ(*a, *c.parsed) << c.text;
        }
    }
}

TEST(MenuModel, BuildsStopAtTheFirstFault) {
    EXPECT_FALSE(own_item("", "Text"));
    EXPECT_FALSE(own_item("id", ""));
    EXPECT_FALSE(own_item("id", "Text", "CmdOrCtrl+"));
    MenuBar bar;
    Submenu file{"File", {}};
    ASSERT_TRUE(append_item(bar, file, own_item("new-task", "New Task").value()));
    ASSERT_TRUE(append_submenu(bar, file));
    Submenu other{"Other", {}};
    // The first new-task already sits in the bar through File, so the clash is found across
    // submenus.
    auto twice = append_item(bar, other, own_item("new-task", "Again").value());
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error(), "the menu id new-task is used twice");
    EXPECT_FALSE(append_submenu(bar, Submenu{"", {}}));
}

TEST(MenuModel, StandardTexts) {
    AboutMetadata about{"Vantorelle", "1.0.0", "", "", ""};
    EXPECT_EQ(item_text(standard_item(StandardItem::About), about), "About Vantorelle");
    // A text given with the item wins over the standard one.
    EXPECT_EQ(item_text(standard_item(StandardItem::Quit, "Exit"), about), "Exit");
    EXPECT_EQ(item_text(standard_item(StandardItem::SelectAll), about), "Select All");
}

}  // namespace
}  // namespace vantorelle::framework
