#pragma once
// The commands of local run sessions: local_runtime_open, local_runtime_send, local_runtime_close.
// They adapt the bridge to the relay (sidecar.h) and the message policy (policy.h).

#include "local_commands.h"

#include <string>
#include <string_view>

namespace vantorelle {

// The handler of a local runtime command, or null for names this module does not own.
CommandHandler runtime_command_handler(std::string_view name);

// The origin of the API base URL as the URL standard serialises it: scheme "://" host, with
// ":" port only when it is not the scheme's default; "null" for an opaque origin; "" when the text
// does not parse.
std::string gateway_origin(std::string_view api_base_url);

}  // namespace vantorelle
