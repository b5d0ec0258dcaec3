#pragma once
// The main window: the one window of the host, labelled "main", showing the embedded interface.

#include "framework/application.h"
#include "base/result.h"

#include <string>
#include <string_view>

typedef struct _WebKitContextMenu WebKitContextMenu;

namespace vantorelle {

inline constexpr std::string_view kMainWindowLabel = "main";

// What a top-level navigation of the main window leads to.
enum class NavigationOutcome { Allow, OpenExternally, Refuse };

// Only the embedded origin may be shown; outside http(s) links go to the system browser; any
// other scheme (mailto:, file:, data:, ...) or text that is no URL is refused.
NavigationOutcome main_window_navigation_outcome(std::string_view url);

// Returns the main window, building it when it does not exist.
Result<framework::Window*, std::string> build_main_window(framework::Application& app);

// Gets or builds the main window, then unminimises, shows and focuses it; failures are dropped.
void show_main_window(framework::Application& app);

// Asks the desktop to draw attention to the main window, or stops asking.
void request_main_window_attention(framework::Application& app, bool on);

// Removes every "open link in new window" item, walking from the last item to the first.
void remove_open_in_new_window_items(WebKitContextMenu* menu);

}  // namespace vantorelle
