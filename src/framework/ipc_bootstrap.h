#pragma once
#include <string>
#include <string_view>

namespace vantorelle::framework {

// The page side of the transport, injected into the top frame of every embedded page at
// document start with that load's key.
std::string ipc_bootstrap_script(std::string_view key);

}  // namespace vantorelle::framework
