#pragma once
// Smoke-test mode: the page reports through `smoke_ok` whether it came up with its
// configuration, and the process ends with one line and an exit code.

#include "framework/application.h"

#include <chrono>
#include <string_view>

namespace vantorelle {

// The page script injected in smoke-test mode.
std::string_view smoke_script();

// What a report of `kind` prints, where, and with which exit code.
struct SmokeOutcome {
    bool to_stderr = false;
    std::string line;  // without the line feed
    int exit_code = 0;
};
SmokeOutcome smoke_outcome(std::string_view kind, std::string_view app_version, std::string_view os, std::string_view arch);

// Destroys the main window, flushes the standard streams and ends the process. The exit event
// (and with it stopping local activity) does not run.
[[noreturn]] void finish_smoke_test(framework::Application& app, int exit_code);

// The watchdog: a smoke test still running after its limit has failed, and the process ends
// with exit code 1. A build with an end-to-end page script gives the script longer: each of its
// waits guards against a hang by itself and says what it waited for, which it could not do if
// the watchdog ended it first.
inline constexpr std::chrono::seconds kSmokeTestLimit{180};
inline constexpr std::chrono::seconds kEndToEndScriptLimit{900};

void smoke_watchdog_thread(std::chrono::seconds limit);

}  // namespace vantorelle
