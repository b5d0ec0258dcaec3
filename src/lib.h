#pragma once
// Process entry and the assembly of the application.

namespace vantorelle {

// True when any argument (the program path included) is exactly "--smoke-test".
bool has_smoke_test_flag(int argc, const char* const* argv);

// Runs the host; the process ends inside the event loop or through one of its exit paths.
[[noreturn]] void run(int argc, char** argv);

}  // namespace vantorelle
