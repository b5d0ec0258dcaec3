/*
 * Checks two parts of the main window that need no window: the navigation decision, through a
 * table of addresses, and the context menu filter, on a real WebKit menu filled with stock items.
 */
#include "app/main_window.h"

#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

namespace vantorelle {
namespace {

TEST(MainWindowNavigation, DecisionTable) {
    struct Case {
        const char* url;
        NavigationOutcome outcome;
    };
    // The rows vary letter case, host, port and scheme, and end with text that is no URL, each
    // paired with its exact outcome.
    const Case cases[] = {
        {"vantorelle://localhost/agent/chat", NavigationOutcome::Allow},
        {"vantorelle://localhost/", NavigationOutcome::Allow},
        {"vantorelle://localhost/settings?tab=1#x", NavigationOutcome::Allow},
        {"VANTORELLE://LOCALHOST/agent", NavigationOutcome::Allow},
        {"vantorelle://elsewhere/agent", NavigationOutcome::Refuse},
        {"vantorelle://localhost:8080/", NavigationOutcome::Refuse},
        {"https://example.com/page", NavigationOutcome::OpenExternally},
        {"http://example.com/", NavigationOutcome::OpenExternally},
        {"HTTPS://Example.com/x", NavigationOutcome::OpenExternally},
        // The embedded files are served only on the custom scheme; nothing answers on http(s).
        {"http://localhost/agent/chat", NavigationOutcome::OpenExternally},
        {"mailto:someone@example.com", NavigationOutcome::Refuse},
        {"file:///etc/passwd", NavigationOutcome::Refuse},
        {"javascript:alert(1)", NavigationOutcome::Refuse},
        {"data:text/html,hi", NavigationOutcome::Refuse},
        {"ipc://localhost/auth_state", NavigationOutcome::Refuse},
        {"about:blank", NavigationOutcome::Refuse},
        {"", NavigationOutcome::Refuse},
        {"not a url", NavigationOutcome::Refuse},
    };
    // The address is added to the message, since the loop would otherwise not show which row
    // failed.
    for (const auto& c : cases) EXPECT_EQ(main_window_navigation_outcome(c.url), c.outcome) << c.url;
}

TEST(MainWindowContextMenu, RemovesEveryOpenInNewWindowItem) {
    WebKitContextMenu* menu = webkit_context_menu_new();
    // Positions 0, 3 and 4 must go. The neighbours at 3 and 4 matter: a forward walk would remove
    // 3, move 4 into its place and step past it.
    const WebKitContextMenuAction actions[] = {
        WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW, WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK,
        WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD, WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW,
        WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW,
    };
    for (auto a : actions) webkit_context_menu_append(menu, webkit_context_menu_item_new_from_stock_action(a));
    remove_open_in_new_window_items(menu);
    // Five items less three leave two; checked with ASSERT because the lines below read positions
    // 0 and 1.
    ASSERT_EQ(webkit_context_menu_get_n_items(menu), 2u);
    EXPECT_EQ(webkit_context_menu_item_get_stock_action(webkit_context_menu_get_item_at_position(menu, 0)),
              WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK);
    EXPECT_EQ(webkit_context_menu_item_get_stock_action(webkit_context_menu_get_item_at_position(menu, 1)),
              WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD);
    g_object_unref(menu);
}

}  // namespace
}  // namespace vantorelle
