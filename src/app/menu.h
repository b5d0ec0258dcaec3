#pragma once
#include "framework/application.h"

namespace vantorelle {

// Rebuilds the menu bar from the current configuration. The window has no menu bar yet; this is
// where the menu subsystem hooks in.
void rebuild_menu(framework::Application& app);

}  // namespace vantorelle
