#pragma once
// The command dispatcher: recognises the host's commands by name and starts each the way its
// kind says (on the main thread, or as a task on the asynchronous runtime).

#include <cstddef>
#include <optional>
#include <string_view>

#include "framework/ipc.h"

namespace vantorelle {

// The framework's dispatcher: false means "not handled" (the framework rejects the call as not found).
bool invoke_handler(framework::Invocation& call);

// The raw-body limit of the commands that take one (the upload).
std::optional<std::size_t> raw_body_limit(std::string_view command);

}  // namespace vantorelle
