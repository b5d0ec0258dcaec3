#pragma once
// The host's own environment variables and the environment of the programs it starts.
//
// Some variables the host sets for itself and for the processes its libraries start for it (the
// web view's own processes read the rendering choice from the environment). Programs the host
// starts itself (terminal shells, the local runtime, the browser, the opener) are the user's:
// they get the environment the host was given, without what the host set for itself. A value
// the user set stays, for the host and for every child.

#include <string>
#include <vector>

namespace vantorelle::platform {

// Sets `name` to `value` in this process's environment unless it is set already (the user's
// choice stands); true when it was set here. Children started with `child_environment` do not
// get a value set this way. Call it before any other thread exists.
bool set_own_variable(const std::string& name, const std::string& value);

// This process's environment as "NAME=value" entries, less the values set by
// `set_own_variable` (a value changed since is the user's again, and kept).
std::vector<std::string> child_environment();

}  // namespace vantorelle::platform
