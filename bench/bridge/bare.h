#pragma once
// The bare baseline: its own WebKitWebContext and web view, a plain "bare" scheme, a script
// message handler with reply ("bare"), and no
// framework code on the path, so its figures show what WebKitGTK itself allows.

#include "base/json.h"

#include <functional>

typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitUserContentManager WebKitUserContentManager;

namespace bench {

// Opens the bare window and runs its page; `done` gets the page's results (main thread).
void run_bare_baseline(std::function<void(vantorelle::json)> done);

// The bare paths beside the framework's own in its web view, so that the page can time all of them
// in one run: the "bare" scheme (its /echo answers any origin) on the framework's web context and
// the "bare" message handler on the window's content manager.
void add_bare_scheme(WebKitWebContext* context);
void add_bare_handler(WebKitUserContentManager* content);

}  // namespace bench
