#include "app/menu.h"

namespace vantorelle {

void rebuild_menu(framework::Application&) {}

}  // namespace vantorelle
