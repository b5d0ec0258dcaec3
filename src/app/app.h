#pragma once
// Process entry and the assembly of the application.

#include "framework/application.h"

namespace vantorelle {

// True when any argument (the program path included) is exactly "--smoke-test".
bool has_smoke_test_flag(int argc, const char* const* argv);

// Runs the host; the process ends inside the event loop or through one of its exit paths.
// `extra_commands` (test builds only) sees the calls the host's dispatcher does not handle.
[[noreturn]] void run(int argc, char** argv, framework::InvokeHandler extra_commands = {});

}  // namespace vantorelle
