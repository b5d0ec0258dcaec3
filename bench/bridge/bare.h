#pragma once
// The bare baseline: its own WebKitWebContext and web view, a plain "bare" scheme and no
// framework code on the path, so its figures show what WebKitGTK itself allows.

#include "base/json.h"

#include <functional>

namespace bench {

// Opens the bare window and runs its page; `done` gets the page's results (main thread).
void run_bare_baseline(std::function<void(vantorelle::json)> done);

}  // namespace bench
