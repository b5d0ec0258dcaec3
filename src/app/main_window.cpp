/*
 * Builds the host's web view window and decides what may load in it. A build returns the existing
 * window or creates one with the current configuration injected as a script, then hooks its
 * context menu and focus event. Navigation goes through one decision function, and web addresses
 * leave for the system browser. Focusing the window takes the unread state under the notifier lock
 * and may tell the page which thread to open.
 */
#include "app/main_window.h"

#include "app/app_state.h"
#include "app/run_notifications.h"
#include "app/sign_in.h"
#include "base/log.h"
#include "framework/opener.h"
#include "app/smoke.h"
#include "base/url.h"

#include <webkit2/webkit2.h>

namespace vantorelle {

namespace {

constexpr std::string_view kContextMenuTarget = "vantorelle_desktop_lib::context_menu";

void open_in_browser(const std::string& url) {
    // A failure to open is ignored: the navigation or new window is refused all the same.
    (void)framework::Opener().open_url(url);
}

void on_main_window_focused(framework::Application& app) {
    AppState& state = app_state();
    // Held until the event is emitted, so another holder of the lock cannot change the notifier
    // between reading the unread state and acting on it.
    std::lock_guard lock(state.notifier_lock);
    FocusOutcome outcome = take_unread_on_focus(state.notifier);
    if (!outcome.had_unread) return;
    request_main_window_attention(app, false);
    if (outcome.open_thread) app.emit("vantorelle://open-thread", ordered_json(*outcome.open_thread));
}

void customise_context_menu(framework::Window& window) {
    auto hooked = window.with_webview([](WebKitWebView* view) {
        g_signal_connect(view, "context-menu",
                         G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu* menu, WebKitHitTestResult*, gpointer) -> gboolean {
                             remove_open_in_new_window_items(menu);
                             return FALSE;  // show what remains
                         }),
                         nullptr);
    });
    if (!hooked) log_warn(kContextMenuTarget, "could not customise the context menu: {}", hooked.error());
}

}  // namespace

NavigationOutcome main_window_navigation_outcome(std::string_view url) {
    auto parsed = parse_url(url);
    if (!parsed) return NavigationOutcome::Refuse;
    // The comparison is exact and relies on parse_url to lower capitals in the scheme and host.
    // The path is not looked at, while a port such as 8080 makes the address fall through to a
    // refusal.
    if (parsed->scheme == "vantorelle" && parsed->host == "localhost" && parsed->port.empty()) return NavigationOutcome::Allow;
    if (parsed->scheme == "http" || parsed->scheme == "https") return NavigationOutcome::OpenExternally;
    return NavigationOutcome::Refuse;
}

void remove_open_in_new_window_items(WebKitContextMenu* menu) {
    guint count = webkit_context_menu_get_n_items(menu);
    // Counting down keeps the positions still to visit valid after a removal: with five items,
    // removing position 4 leaves 0 to 3 where they were. The counter is unsigned and one above the
    // position, so an empty menu ends the loop at once.
    for (guint i = count; i > 0; --i) {
        WebKitContextMenuItem* item = webkit_context_menu_get_item_at_position(menu, i - 1);
        if (!item) break;
        if (webkit_context_menu_item_get_stock_action(item) == WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW)
            webkit_context_menu_remove(menu, item);
    }
}

Result<framework::Window*, std::string> build_main_window(framework::Application& app) {
    // Repeated calls return the same window, which keeps the configuration script it was built
    // with.
    if (auto* existing = app.window(kMainWindowLabel)) return existing;
    AppState& state = app_state();
    Config config = current_config(state);

    framework::WindowOptions options;
    options.label = std::string(kMainWindowLabel);
    options.path = "/agent/chat";
    options.title = app.context().identity.product_name;
    options.width = 1360;
    options.height = 880;
    options.min_width = 960;
    options.min_height = 600;
    options.background = {10, 10, 10, 255};
    options.init_scripts.push_back(config_script(config));
    // The override script takes precedence over the smoke script; the two are not injected
    // together.
    if (state.overrides.e2e_script)
        options.init_scripts.push_back(*state.overrides.e2e_script);
    else if (state.smoke_test)
        options.init_scripts.push_back(std::string(smoke_script()));
    options.load_scripts = [] {
        // Looked up when the scripts are asked for, not when the window is built, so a service
        // swapped in later is the one reported. With no service the page is told it is signed out.
        auto service = current_auth_service(app_state());
        return std::vector<std::string>{sign_in_status_script(service ? service->snapshot() : AuthState::signed_out())};
    };
    options.on_navigation = [](const std::string& url) {
        switch (main_window_navigation_outcome(url)) {
            case NavigationOutcome::Allow: return framework::NavigationDecision::Allow;
            case NavigationOutcome::OpenExternally: open_in_browser(url); return framework::NavigationDecision::Refuse;
            case NavigationOutcome::Refuse: return framework::NavigationDecision::Refuse;
        }
        return framework::NavigationDecision::Refuse;
    };
    options.on_new_window = [](const std::string& url) {
        auto parsed = parse_url(url);
        if (parsed && (parsed->scheme == "http" || parsed->scheme == "https")) open_in_browser(url);
    };

    auto created = app.create_window(std::move(options));
    if (!created) return Err{std::move(created).error()};
    framework::Window* window = created.value();
    customise_context_menu(*window);
    // The handler keeps a reference to app, so app must outlive the window.
    window->set_event_handler([&app](framework::WindowEvent event) {
        if (event == framework::WindowEvent::Focused) on_main_window_focused(app);
    });
    return window;
}

void show_main_window(framework::Application& app) {
    auto window = build_main_window(app);
    if (!window) return;
    window.value()->unminimize();
    window.value()->show();
    window.value()->set_focus();
}

void request_main_window_attention(framework::Application& app, bool on) {
    if (auto* window = app.window(kMainWindowLabel)) window->request_attention(on);
}

}  // namespace vantorelle
